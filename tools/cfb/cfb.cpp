// cfb: look into, unpack, pack and check compound files.
//   cfb ls FILE              the tree with stream sizes and class ids
//   cfb cat FILE PATH        a stream's bytes to standard output (PATH as ls shows it)
//   cfb extract FILE DIR     storages become folders, streams files
//   cfb create FILE DIR      the reverse: a folder tree becomes a new compound file
//   cfb check FILE           the structure checked; what is wrong is listed
#include <locale.h>
#include <wchar.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cfb_tool.h"
#include "com/bstr.h"
#include "storage/storage.h"
#include "storage/storage_check.h"

namespace fs = std::filesystem;
using namespace cfbtool;

namespace {

// Printed to standard error with exit 2 when no arguments are given, and to standard output with
// exit 0 for --help or -h.
constexpr const char* kUsage = R"(cfb: compound files (structured storage).

  cfb ls FILE              list storages and streams with sizes and class ids
  cfb cat FILE PATH        write a stream (PATH "/storage/sub/stream", as ls shows it) to
                           standard output
  cfb extract FILE DIR     unpack: storages become folders, streams files; names that are
                           not file names ("..", "a/b") are refused and nothing is written
  cfb create FILE DIR      pack a folder tree into a new compound file; FILE is replaced only
                           when every file was packed
  cfb check FILE           check the structure and list what is wrong

Exit code 0 on success, 1 on a failure (with a message), 2 for bad arguments.
)";

// Column where the second field of a listing row starts; PrintRow pads shorter names up to it.
constexpr int kNameColumn = 50;

// Columns on a terminal: wide characters take two, combining marks none.
size_t DisplayWidth(const std::string& text) {
    // The UTF-8 locale is made once and kept for the process; where it cannot be made, every byte
    // counts as one column.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) return text.size();
    // uselocale switches only this thread's locale, so mbrtowc and wcwidth decode UTF-8 without
    // changing the global one; the old locale is restored before returning.
    locale_t previous = uselocale(utf8);
    size_t width = 0;
    mbstate_t state{};
    for (size_t at = 0; at < text.size();) {
        wchar_t c = 0;
        size_t used = mbrtowc(&c, text.data() + at, text.size() - at, &state);
        // mbrtowc returns 0 for a NUL, and (size_t)-1 or -2 for a bad or cut-off sequence, both
        // larger than what is left. Such a byte counts as one column, and the state is reset so
        // the next byte decodes afresh.
        if (used == 0 || used > text.size() - at) {
            used = 1;
            state = mbstate_t{};
            ++width;
        } else {
            int columns = wcwidth(c);
            // wcwidth gives -1 for characters that are not printable, and these count as one
            // column. For example, "é" (two bytes) is one column, and a CJK ideograph (three
            // bytes) is two.
            width += columns < 0 ? 1 : static_cast<size_t>(columns);
        }
        at += used;
    }
    uselocale(previous);
    return width;
}

void PrintRow(const std::string& path, const std::string& rest) {
    size_t width = DisplayWidth(path);
    // A 47-column path gets 3 spaces. Paths of 50 columns or more get none, leaving only the
    // single space from the format.
    std::string padding(width < kNameColumn ? kNameColumn - width : 0, ' ');
    std::printf("%s%s %s\n", path.c_str(), padding.c_str(), rest.c_str());
}

HRESULT List(IStorage* storage, const std::string& path) {
    std::vector<Element> children;
    HRESULT hr = Elements(storage, &children);
    for (const Element& child : children) {
        // If Elements fails, there are no children and hr is returned at the end. A failure
        // opening or listing a child storage stops the loop before the next child.
        if (FAILED(hr)) return hr;
        std::string childPath = path + Shown(child.name);
        if (!child.storage) {
            PrintRow(childPath, "stream  " + std::to_string(child.size));
            continue;
        }
        // Storages are printed with a trailing slash and their class id, and their contents are
        // then listed depth first under the extended path.
        PrintRow(childPath + "/", "storage " + win::GuidToString(child.clsid));
        ComPtr<IStorage> sub;
        hr = storage->OpenStorage(child.name.c_str(), nullptr, kElementRead, nullptr, 0, sub.Put());
        if (SUCCEEDED(hr)) hr = List(sub.Get(), childPath + "/");
    }
    return hr;
}

// A path component as ls shows it, its control characters ("\x05") as they are stored.
// Element names hold no backslash, so "\x" can only be such an escape.
std::u16string Unescaped(const std::string& shown) {
    std::string text;
    for (size_t at = 0; at < shown.size(); ++at) {
        // Only \x followed by two hex digits is an escape. The loop's ++ together with at += 3
        // steps past all four characters, so "a\x05b" becomes a, 0x05, b.
        if (shown.compare(at, 2, "\\x") == 0 && at + 4 <= shown.size() &&
            std::isxdigit(static_cast<unsigned char>(shown[at + 2])) &&
            std::isxdigit(static_cast<unsigned char>(shown[at + 3]))) {
            text += static_cast<char>(std::stoi(shown.substr(at + 2, 2), nullptr, 16));
            at += 3;
        } else {
            text += shown[at];
        }
    }
    return Utf8ToUtf16(text);
}

// `cfb cat`: the stream at `path` ("/a/b", "a/b", as ls prints it) to standard output.
int Cat(IStorage* root, const std::string& file, const std::string& path) {
    ComPtr<IStorage> current(root);
    std::string shown;
    // A leading slash is optional. Each pass takes the text up to the next slash as one element
    // name; when there is no further slash, substr with npos takes the rest.
    size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    for (;;) {
        size_t slash = path.find('/', start);
        std::u16string name = Unescaped(path.substr(start, slash - start));
        shown += "/" + Shown(name);
        bool last = slash == std::string::npos;
        ComPtr<IStorage> next;
        // Every component is first tried as a storage. For the last component, success means PATH
        // names a storage rather than a stream; for an earlier one, failure means the path cannot
        // go on.
        HRESULT hr =
            current->OpenStorage(name.c_str(), nullptr, kElementRead, nullptr, 0, next.Put());
        if (last && SUCCEEDED(hr)) return Complain(shown, "is a storage, not a stream, in " + file);
        if (last) {
            ComPtr<IStream> stream;
            hr = current->OpenStream(name.c_str(), nullptr, kElementRead, 0, stream.Put());
            if (hr == STG_E_FILENOTFOUND || hr == STG_E_INVALIDNAME)
                return Complain(shown, "no such stream in " + file);
            if (FAILED(hr)) return Complain(shown, "cannot be read: " + Explain(hr));
            // The stream is copied in 64 KiB reads until a read returns nothing. Flushing at the
            // end catches output errors that the buffered writes did not report.
            std::vector<char> buffer(1 << 16);
            for (;;) {
                ULONG got = 0;
                hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
                if (FAILED(hr)) return Complain(shown, "cannot be read: " + Explain(hr));
                if (got == 0) break;
                if (std::fwrite(buffer.data(), 1, got, stdout) != got)
                    return Complain("standard output", "cannot be written");
            }
            return std::fflush(stdout) == 0 ? 0 : Complain("standard output", "cannot be written");
        }
        if (hr == STG_E_FILENOTFOUND || hr == STG_E_INVALIDNAME)
            return Complain(shown, "no such storage in " + file);
        if (FAILED(hr)) return Complain(shown, "cannot be read: " + Explain(hr));
        current = next;
        start = slash + 1;
    }
}

int Check(const std::string& file) {
    std::vector<std::string> problems;
    HRESULT hr = storage::CheckFile(file.c_str(), &problems);
    // A failure with no problems listed means the file could not be checked at all, so only the
    // error is shown.
    if (FAILED(hr) && problems.empty()) return Complain(file, Explain(hr));
    ComPtr<IStorage> root;
    // Only a structurally sound file is opened to look for element names that extract would
    // refuse; any such name turns the result into a failure.
    if (SUCCEEDED(hr) &&
        SUCCEEDED(storage::StgOpenStorage(file.c_str(), nullptr, kRead, nullptr, 0, root.Put()))) {
        size_t before = problems.size();
        FindUnpackProblems(root.Get(), &problems);
        if (problems.size() > before) hr = STG_E_INVALIDNAME;
    }
    for (const std::string& problem : problems)
        std::printf("%s: %s\n", file.c_str(), problem.c_str());
    if (SUCCEEDED(hr)) std::printf("%s: sound\n", file.c_str());
    return SUCCEEDED(hr) ? 0 : 1;
}

// Opens `file` for reading; a failure is reported with what the check finds wrong.
int Open(const std::string& file, ComPtr<IStorage>* root) {
    std::error_code error;
    // Folders and other non-regular files are refused by name before the storage layer sees them,
    // and the error_code keeps these tests from throwing.
    if (fs::is_directory(file, error)) return Complain(file, "is a folder, not a compound file");
    if (fs::exists(file, error) && !fs::is_regular_file(file, error))
        return Complain(file, "is not a regular file");
    HRESULT hr = storage::StgOpenStorage(file.c_str(), nullptr, kRead, nullptr, 0, root->Put());
    if (SUCCEEDED(hr)) return 0;
    std::vector<std::string> problems;
    // For a damaged file, the check is run so the message can name the first thing it finds wrong.
    if (hr == STG_E_DOCFILECORRUPT && FAILED(storage::CheckFile(file.c_str(), &problems)) &&
        !problems.empty())
        return Complain(file, Explain(hr) + ": " + problems.front());
    return Complain(file, Explain(hr));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    const std::string& command = args[0];
    const bool known = command == "ls" || command == "cat" || command == "extract" ||
                       command == "create" || command == "check";
    if (!known) {
        std::fprintf(stderr, "cfb: unknown command \"%s\" (see cfb --help)\n", command.c_str());
        return 2;
    }
    size_t needed = command == "ls" || command == "check" ? 2 : 3;
    if (args.size() != needed) {
        std::fprintf(stderr, "cfb %s: expects %s (see cfb --help)\n", command.c_str(),
                     needed == 2        ? "FILE"
                     : command == "cat" ? "FILE PATH"
                                        : "FILE DIR");
        return 2;
    }
    const std::string& file = args[1];
    // create and check do their own opening, so only ls, cat and extract go through Open.
    if (command == "create") return Create(file, args[2]);
    if (command == "check") return Check(file);
    ComPtr<IStorage> root;
    if (int failed = Open(file, &root)) return failed;
    if (command == "cat") return Cat(root.Get(), file, args[2]);
    if (command == "extract") return Extract(root.Get(), file, args[2]);
    STATSTG stat{};
    // STATFLAG_NONAME asks for no name, so there is nothing to free; the root row shows the root
    // storage's class id.
    root->Stat(&stat, STATFLAG_NONAME);
    PrintRow("/", "storage " + win::GuidToString(stat.clsid));
    HRESULT hr = List(root.Get(), "/");
    return FAILED(hr) ? Complain(file, "cannot be listed: " + Explain(hr)) : 0;
}
