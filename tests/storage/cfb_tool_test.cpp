// The cfb program as a user runs it: hostile element names never lead outside the target of
// `cfb extract`, `cfb create` refuses what it cannot pack and keeps the old file, and the
// messages name what is wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "storage_test_util.h"
#include "temp_root.h"
#include "tool_run.h"

namespace {

using namespace storage;
using namespace storage_test;
using testing_support::RunTool;
using testing_support::ToolRun;
namespace fs = std::filesystem;

ToolRun Cfb(const std::vector<std::string>& args) {
    // Each run of the tool is limited to 20 seconds; run.timedOut reports when that limit is hit.
    return RunTool(CFB_TOOL, args, std::chrono::seconds(20));
}

void WriteText(const fs::path& path, const std::string& text) {
    // Binary mode writes the text byte for byte.
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as "".
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file and folder below `folder`, symbolic links not followed.
std::vector<std::string> Tree(const fs::path& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    // The walk stops at the first error instead of throwing, so a missing folder gives an empty
    // list. Directory links are not entered, since the iterator's default options do not follow
    // them.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        paths.push_back(fs::relative(it->path(), folder).string());
    // Sorted, so comparisons do not depend on the order of the walk.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Gives the directory entry named `placeholder` the name `name`, in place: element names
// the storage refuses to write can only come from other people's files.
void Rename(std::vector<BYTE>* image, const std::u16string& placeholder,
            const std::u16string& name) {
    // Scans every 128-byte slot after the 512-byte header instead of following the directory
    // chain. A slot matches only with type 1 (storage) or 2 (stream), the placeholder's name
    // length and its name bytes.
    for (size_t at = 512; at + 128 <= image->size(); at += 128) {
        BYTE* entry = &(*image)[at];
        // Offset 64 of an entry holds the name length in bytes, terminating null included: a
        // one-character placeholder needs 4.
        if ((entry[66] != 1 && entry[66] != 2) || entry[64] != (placeholder.size() + 1) * 2 ||
            std::memcmp(entry, placeholder.data(), placeholder.size() * 2) != 0)
            continue;
        // The whole 64-byte name field is zeroed first, so no placeholder characters remain after
        // a shorter name.
        std::memset(entry, 0, 64);
        std::memcpy(entry, name.data(), name.size() * 2);
        // The same rule as the check above: ".." gets 6, and the empty name gets 2.
        entry[64] = static_cast<BYTE>((name.size() + 1) * 2);
        return;
    }
    // Only the first matching entry is renamed. When none matches, the test fails and the image
    // stays unchanged.
    ADD_FAILURE() << "no entry " << Utf16ToUtf8(placeholder);
}

class CfbToolTest : public testing_support::RootTest {
  protected:
    fs::path Path(const char* name) const { return root_.path() / name; }

    // A compound file at `path` with the element called `name` placed as `placement` says.
    void WriteHostile(const fs::path& path, const std::u16string& name, int placement) {
        // The placeholder has the name's length and at least one character, so even the empty name
        // has an element to rename.
        std::u16string placeholder(std::max<size_t>(name.size(), 1), u'Q');
        ComPtr<ILockBytes> bytes;
        CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
        {
            // Placement 0 puts a 5000-byte stream directly under the root. Placement 1 puts a
            // storage holding the 100-byte stream "inner" under the root, and placement 2 puts
            // that storage inside the storage "safe".
            ComPtr<IStorage> root, parent, hostile;
            StgCreateDocfileOnILockBytes(bytes.Get(), kWrite, 0, root.Put());
            WriteStream(root.Get(), u"plain", Pattern(10, 1));
            // parent stays the root unless placement 2 replaces it with "safe".
            parent = root;
            if (placement == 2) root->CreateStorage(u"safe", kWrite, 0, 0, parent.Put());
            if (placement == 0) {
                WriteStream(parent.Get(), placeholder, Pattern(5000, 2));
            } else {
                parent->CreateStorage(placeholder.c_str(), kWrite, 0, 0, hostile.Put());
                WriteStream(hostile.Get(), u"inner", Pattern(100, 3));
            }
        }
        // The storages were released at the end of the block above, before the bytes are read.
        std::vector<BYTE> image;
        ReadAllBytes(bytes.Get(), &image);
        Rename(&image, placeholder, name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    }
};

TEST_F(CfbToolTest, HostileNamesNeverLeadOutsideTheTarget) {
    const fs::path sandbox = Path("sandbox");
    const fs::path target = sandbox / "deep" / "target";
    // The process ID keeps this absolute path apart from those of other runs.
    const std::string absolute = "/tmp/cfb-escape-" + std::to_string(getpid());
    fs::create_directories(sandbox / "deep");
    // A file beside the target that must survive every run.
    WriteText(sandbox / "deep" / "keep", "kept");
    const std::u16string names[] = {
        u"..",
        u".",
        Utf8ToUtf16(absolute),
        u"../cfb-escape",
        u"a/../../x",
        u"..\\escape",
        u"\\",
        u"/",
        u"",
        u"a\xD800",
        u"\xDC00..",
        u"x/y/z/../..",
    };
    for (const std::u16string& name : names) {
        // Each name is tried as a stream, as a storage at the root and as a storage one level
        // down.
        for (int placement : {0, 1, 2}) {
            SCOPED_TRACE("name \"" + Utf16ToUtf8(name) + "\" placement " +
                         std::to_string(placement));
            const fs::path file = Path("hostile.cfb");
            WriteHostile(file, name, placement);
            ToolRun run = Cfb({"extract", file.string(), target.string()});
            // A refusal exits with 1 and says "cannot be unpacked" on the error output.
            EXPECT_EQ(run.code, 1) << run.err;
            EXPECT_NE(run.err.find("cannot be unpacked"), std::string::npos) << run.err;
            // The sandbox still holds only deep and deep/keep, so the target was not even created.
            EXPECT_EQ(Tree(sandbox), (std::vector<std::string>{"deep", "deep/keep"}));
            EXPECT_FALSE(fs::exists(absolute));
            EXPECT_FALSE(fs::exists(root_.path() / "cfb-escape"));
            // check reports the same problem on standard output.
            ToolRun check = Cfb({"check", file.string()});
            EXPECT_EQ(check.code, 1);
            EXPECT_NE(check.out.find("cannot be unpacked"), std::string::npos) << check.out;
        }
    }
    // Names that are file names, such as ".hidden", unpack as they are.
    WriteHostile(Path("fine.cfb"), u".hidden", 1);
    ToolRun fine = Cfb({"extract", Path("fine.cfb").string(), target.string()});
    EXPECT_EQ(fine.code, 0) << fine.err;
    // The 100-byte stream inner arrives under the storage's own name.
    EXPECT_EQ(ReadText(target / ".hidden" / "inner").size(), 100u);
}

TEST_F(CfbToolTest, LinksAlreadyInTheTargetAreNotFollowed) {
    const fs::path outside = Path("outside"), target = Path("target");
    fs::create_directories(outside);
    fs::create_directories(target);
    WriteText(outside / "precious", "precious");
    // Three entries inside the target already lead outside it: a link to a folder, a link to a
    // file and a hard link to that same file.
    fs::create_directory_symlink(outside, target / "folder");
    fs::create_symlink(outside / "precious", target / "linked");
    fs::create_hard_link(outside / "precious", target / "hard");
    struct Case {
        const char* label;
        std::u16string name;
        int placement;
    };
    const Case cases[] = {
        {"a storage over a link to a folder", u"folder", 1},
        {"a stream over a link to a file", u"linked", 0},
        {"a stream over a hard link", u"hard", 0},
    };
    for (const Case& c : cases) {
        const fs::path file = Path("planted.cfb");
        WriteHostile(file, c.name, c.placement);
        ToolRun run = Cfb({"extract", file.string(), target.string()});
        // Each refusal names the entry that ran into the link.
        EXPECT_EQ(run.code, 1) << c.label;
        EXPECT_NE(run.err.find(Utf16ToUtf8(c.name)), std::string::npos) << c.label << run.err;
        EXPECT_EQ(Tree(outside), (std::vector<std::string>{"precious"})) << c.label;
        // The content check catches a write through the hard link, which would leave the names in
        // the outside tree unchanged.
        EXPECT_EQ(ReadText(outside / "precious"), "precious") << c.label;
    }
}

TEST_F(CfbToolTest, CreateRefusesWhatItCannotPackAndKeepsTheOldFile) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> make;  // in the folder to pack
        std::string blamed;                         // the entry the message names
        std::string why;
    };
    const Case cases[] = {
        {"names that differ in case only",
         [](const fs::path& in) {
             WriteText(in / "A.txt", "1");
             WriteText(in / "a.txt", "2");
         },
         "a.txt", "same name as \"A.txt\""},
        {"a dangling symbolic link",
         [](const fs::path& in) { fs::create_symlink("none", in / "dangling"); }, "dangling",
         "a symbolic link to nothing"},
        {"a loop of symbolic links",
         [](const fs::path& in) {
             fs::create_symlink("two", in / "one");
             fs::create_symlink("one", in / "two");
         },
         "one", "a loop of symbolic links"},
        {"a link to a folder above",
         [](const fs::path& in) {
             fs::create_directory(in / "sub");
             fs::create_directory_symlink("..", in / "sub" / "up");
         },
         "sub/up", "a loop"},
        {"a FIFO", [](const fs::path& in) { mkfifo((in / "pipe").c_str(), 0600); }, "pipe",
         "a FIFO"},
        {"a name of 32 characters",
         [](const fs::path& in) { WriteText(in / std::string(32, 'n'), "x"); },
         std::string(32, 'n'), "cannot be an element name"},
        {"a name with a colon", [](const fs::path& in) { WriteText(in / "a:b", "x"); }, "a:b",
         "cannot be an element name"},
        {"an unreadable file",
         [](const fs::path& in) {
             WriteText(in / "secret", "x");
             chmod((in / "secret").c_str(), 0);
         },
         "secret", "cannot be read"},
    };
    for (const Case& c : cases) {
        // Running as root, the mode-0 file can still be read, so that case cannot fail there.
        if (geteuid() == 0 && c.blamed == "secret") continue;  // root reads every file
        const fs::path out = Path("out"), in = Path("in");
        fs::remove_all(out);
        fs::remove_all(in);
        fs::create_directories(out);
        fs::create_directories(in);
        // A fine file beside the bad entry shows that the whole create is refused, not just that
        // one entry.
        WriteText(in / "fine.txt", "fine");
        c.make(in);
        // The file that create would replace.
        WriteText(out / "old.cfb", "the old file");
        ToolRun run = Cfb({"create", (out / "old.cfb").string(), in.string()});
        // The loop cases must end with an error, not run until the timeout.
        EXPECT_FALSE(run.timedOut) << c.label;
        EXPECT_EQ(run.code, 1) << c.label;
        // The message starts with the blamed path and ": ", then gives the reason.
        EXPECT_NE(run.err.find((in / c.blamed).string() + ": "), std::string::npos)
            << c.label << ": " << run.err;
        EXPECT_NE(run.err.find(c.why), std::string::npos) << c.label << ": " << run.err;
        EXPECT_EQ(ReadText(out / "old.cfb"), "the old file") << c.label;
        // No temporary file is left beside the old one.
        EXPECT_EQ(Tree(out), (std::vector<std::string>{"old.cfb"})) << c.label;
    }
    // What can be packed replaces the old file, keeping its permissions.
    fs::remove_all(Path("in"));
    fs::create_directories(Path("in") / "sub");
    WriteText(Path("in") / "sub" / "b.txt", "bee");
    // 0640 means owner read and write plus group read, as checked below after the replacement.
    chmod((Path("out") / "old.cfb").c_str(), 0640);
    ASSERT_EQ(Cfb({"create", (Path("out") / "old.cfb").string(), Path("in").string()}).code, 0);
    EXPECT_EQ(Cfb({"cat", (Path("out") / "old.cfb").string(), "/sub/b.txt"}).out, "bee");
    EXPECT_EQ(fs::status(Path("out") / "old.cfb").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(Tree(Path("out")), (std::vector<std::string>{"old.cfb"}));
}

TEST_F(CfbToolTest, MessagesNameWhatIsWrong) {
    const fs::path in = Path("in"), file = Path("f.cfb"), plain = Path("plain.txt");
    fs::create_directories(in / "sub");
    WriteText(in / "a.txt", "hi");
    WriteText(in / "sub" / "b.txt", "bee");
    WriteText(plain, "text");
    ASSERT_EQ(Cfb({"create", file.string(), in.string()}).code, 0);
    const std::string f = file.string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    ComPtr<IStorage> root;  // a name with a control character, shown by ls as "\x05"
    ASSERT_EQ(StgOpenStorage(f.c_str(), nullptr, kOpenWrite, nullptr, 0, root.Put()), S_OK);
    ASSERT_EQ(WriteStream(root.Get(), u"\x05Summary", {'s'}), S_OK);
    // Releasing the storage closes the file before the tool opens it.
    root.Reset();
    // ls escapes the control character as "\x05", and cat accepts the name in that form.
    ASSERT_NE(Cfb({"ls", f}).out.find("/\\x05Summary "), std::string::npos);
    // cat takes paths with or without the leading slash. Errors go to standard error as "cfb:
    // <path>: <reason>" with nothing on standard output.
    const Case cases[] = {
        {{"cat", f, "/a.txt"}, 0, "hi", ""},
        {{"cat", f, "/\\x05Summary"}, 0, "s", ""},
        {{"cat", f, "sub/b.txt"}, 0, "bee", ""},
        {{"cat", f, "nope"}, 1, "", "cfb: /nope: no such stream in " + f + "\n"},
        {{"cat", f, "/none/b.txt"}, 1, "", "cfb: /none: no such storage in " + f + "\n"},
        {{"cat", f, "/sub"}, 1, "", "cfb: /sub: is a storage, not a stream, in " + f + "\n"},
        {{"extract", f, plain.string()}, 1, "", "cfb: " + plain.string() + ": not a folder\n"},
        {{"ls", Path("none.cfb").string()},
         1,
         "",
         "cfb: " + Path("none.cfb").string() + ": no such file (0x80030002)\n"},
        {{"ls", plain.string()},
         1,
         "",
         "cfb: " + plain.string() + ": not a compound file (0x800300FB)\n"},
        {{"ls", in.string()},
         1,
         "",
         "cfb: " + in.string() + ": is a folder, not a compound file\n"},
        {{"create", f, Path("none").string()},
         1,
         "",
         "cfb: " + Path("none").string() + ": no such folder\n"},
    };
    for (const Case& c : cases) {
        ToolRun run = Cfb(c.args);
        // 2 % size picks the third argument when there is one, and otherwise the command itself:
        // with two arguments, 2 % 2 = 0.
        std::string label = c.args[0] + " " + c.args[2 % c.args.size()];
        EXPECT_EQ(run.code, c.code) << label;
        EXPECT_EQ(run.out, c.out) << label;
        EXPECT_EQ(run.err, c.err) << label;
    }
}

TEST_F(CfbToolTest, LsPadsNamesByTheirWidthOnScreen) {
    const fs::path in = Path("in");
    fs::create_directories(in);
    for (const char* name : {"a.txt", "\xC3\xA9t\xC3\xA9.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt"})
        WriteText(in / name, "1234");
    ASSERT_EQ(Cfb({"create", Path("f.cfb").string(), in.string()}).code, 0);
    ToolRun ls = Cfb({"ls", Path("f.cfb").string()});
    ASSERT_EQ(ls.code, 0) << ls.err;
    // Every row pads the name to 50 columns: "/a.txt" is 6 columns wide and gets 44 spaces.
    auto row = [](const std::string& name, size_t width) {
        return name + std::string(50 - width, ' ') + " stream  4\n";
    };
    EXPECT_NE(ls.out.find(row("/a.txt", 6)), std::string::npos) << ls.out;
    // The expected widths, 8 and 9, are below these names' byte lengths of 10 and 11, so padding
    // by bytes would not match.
    EXPECT_NE(ls.out.find(row("/\xC3\xA9t\xC3\xA9.txt", 8)), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(row("/\xE6\x97\xA5\xE6\x9C\xAC.txt", 9)), std::string::npos) << ls.out;
}

}  // namespace
