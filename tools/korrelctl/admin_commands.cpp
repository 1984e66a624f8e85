/*
 * Runs korrelctl's administrative commands (folders, packages, item, watch, lock, unlock, locked)
 * against a library session. RunAdminCommand picks a Run* function by command name; each one
 * checks its arguments, works through the session's Folders or StorageFiles collections or an
 * item, and prints results with Listing or printf. Folders named on the command line are resolved
 * to MAPI locations and registered through RegisterNamed before most folder and item operations
 * use them. ReadPackage opens a package file as a compound file and loads each stored folder and
 * item through IPersistStorage. Exit codes follow one rule: 0 for success, 1 from Fail or Failure,
 * and 2 from BadArguments.
 */
#include "admin_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "com/activation.h"
#include "com/apartment.h"
#include "com/errorinfo.h"
#include "com/objidl.h"
#include "com/safearray.h"
#include "console_client.h"
#include "folder_lookup.h"
#include "listing.h"
#include "property_block.h"
#include "receive_commands.h"
#include "storage/storage.h"

namespace korrelctl {

namespace {

using com::Bstr;
using com::ComPtr;
using com::FAILED;
using com::HRESULT;
using com::S_OK;
using com::SUCCEEDED;
using com::Variant;
using korrel3::IFolder;
using korrel3::IFolders;
using korrel3::ISession2;
using korrel3::IStorageFile;
using korrel3::IStorageFiles;

// Has its own entry in Fail's table, so this result gets a retry message instead of a generic one.
constexpr HRESULT kLockTimedOut = static_cast<HRESULT>(0x80070102);

std::string Text(const Bstr& text) {
    return text.utf8();
}

// Folders ------------------------------------------------------------------------------------

FolderRow RowOf(IFolder* folder, const std::string& path) {
    // Collects the three identifiers of a registered folder into one row; `path` is what the user
    // named, or empty when the folder was named by identifiers.
    Bstr id, entry, store;
    folder->get_ID(id.Put());
    folder->get_EntryID(entry.Put());
    folder->get_StoreID(store.Put());
    return {Text(id), Text(entry), Text(store), path};
}

// One listing row per folder, with the columns in FolderRow's order; `json` selects the listing's
// output format.
void PrintFolders(const std::vector<FolderRow>& rows, bool json) {
    Listing listing({"ID", "EntryID", "StoreID", "Path"});
    for (const FolderRow& row : rows)
        listing.Add({row.id, row.entryId, row.storeId, row.path});
    listing.Print(json);
}

// The path of every folder of the session's profile.
int EveryFolderPath(ISession2* session, std::vector<std::string>* paths) {
    // The session's Raw object must expose IMAPISession. If get_Raw fails, its own HRESULT is
    // reported; if the object lacks the interface, E_NOINTERFACE is reported.
    ComPtr<com::IUnknown> raw;
    HRESULT hr = session->get_Raw(raw.Put());
    auto mapiSession = com::QueryTo<mapi::IMAPISession>(raw.Get());
    if (FAILED(hr) || !mapiSession)
        return Fail("the session's MAPI session", FAILED(hr) ? hr : com::E_NOINTERFACE);
    std::string problem;
    hr = AllFolderPaths(mapiSession.Get(), paths, &problem);
    return FAILED(hr) ? Fail(problem, hr) : 0;
}

// Every verb first registers the named folders. add and list then print them, find looks a folder
// up by identifier, remove drops the first named folder, and send packs the first folder's
// description.
int RunFolders(ISession2* session, const std::vector<std::string>& args,
               const AdminOptions& options) {
    if (args.empty()) return BadArguments("folders needs add, list, find, remove or send");
    const std::string& verb = args[0];
    const std::vector<std::string> paths(args.begin() + 1, args.end());
    std::vector<ComPtr<IFolder>> folders;
    std::vector<FolderRow> rows;
    if (verb != "add" && verb != "list" && verb != "find" && verb != "remove" && verb != "send")
        return BadArguments("unknown folders command \"" + verb + "\"");
    AdminOptions registration = options;
    // Without this, the ID being searched for would also be given to the folder registered from
    // the command line.
    if (verb == "find") registration.id.clear();  // find's --id is what it looks for
    std::vector<std::string> named = paths;
    // With nothing named, "folders list" expands to every folder path in the profile, so it
    // registers and prints all of them.
    if (verb == "list" && named.empty() && options.entry.empty() && options.store.empty()) {
        // No folder named: every folder of the profile.
        if (int code = EveryFolderPath(session, &named)) return code;
        if (named.empty()) return Failure("the profile's stores hold no folders");
    }
    // RegisterNamed returns non-zero when no folder is named, so after this point rows and folders
    // hold at least one entry, and index 0 is the first folder named.
    if (int code = RegisterNamed(session, named, registration, &folders, &rows)) return code;
    ComPtr<IFolders> collection;
    session->get_Folders(collection.Put());
    if (verb == "add" || verb == "list") {
        PrintFolders(rows, options.json);
        return 0;
    }
    if (verb == "find") {
        if (options.id.empty() && options.entry.empty())
            return BadArguments("folders find needs --id ID or --entry HEX");
        ComPtr<IFolder> found;
        // An empty option becomes a Missing variant, so Find matches on whichever identifier was
        // given.
        Variant id = options.id.empty() ? Variant::Missing() : Variant(options.id.c_str());
        Variant entry = options.entry.empty() ? Variant::Missing() : Variant(options.entry.c_str());
        HRESULT hr = collection->Find(id.get(), entry.get(), Variant::Missing().get(), found.Put());
        // No match is reported with exit code 1. The message says EntryID only when --id was left
        // out; when both are given, it says ID.
        if (hr == com::DISP_E_MEMBERNOTFOUND) {
            std::fprintf(stderr, "korrelctl: no registered folder has that %s\n",
                         options.id.empty() ? "EntryID" : "ID");
            return 1;
        }
        if (FAILED(hr)) return Fail("Find", hr);
        PrintFolders({RowOf(found.Get(), "")}, options.json);
        return 0;
    }
    if (verb == "remove") {
        // Removes by the EntryID of the first named folder, read back from its registration.
        HRESULT hr = collection->Remove(Variant(rows[0].entryId.c_str()).get());
        if (FAILED(hr)) return Fail("Remove", hr);
        com::LONG count = 0;
        collection->get_Count(&count);
        std::printf("removed %s; %ld folder(s) registered\n", rows[0].id.c_str(),
                    static_cast<long>(count));
        return 0;
    }
    // send: the description into the package file of --to (default: the folder's EntryID).
    Variant recipients = options.to.empty() ? Variant::Missing() : Variant(options.to.c_str());
    HRESULT hr = folders[0]->Send(recipients.get());
    if (FAILED(hr)) return Fail("sending the folder's description", hr);
    ComPtr<IStorageFiles> files;
    session->get_StorageFiles(files.Put());
    Variant file;
    // Package files are keyed by recipients text. Without --to, the key is the first folder's
    // EntryID, the same default Send uses. If no file is found under the key, nothing is printed
    // and the command still succeeds.
    const std::string key = options.to.empty() ? rows[0].entryId : options.to;
    if (files && SUCCEEDED(files->get_Item(Variant(key.c_str()).get(), file.Put()))) {
        Bstr path;
        com::QueryTo<IStorageFile>(file.get().punkVal)->get_Path(path.Put());
        std::printf("sent %s to %s in %s\n", rows[0].id.c_str(), key.c_str(), Text(path).c_str());
    }
    return 0;
}

// Packages -----------------------------------------------------------------------------------

// A package file by recipients or 1-based position.
HRESULT FindPackage(IStorageFiles* files, const std::string& name, ComPtr<IStorageFile>* file) {
    // A name that strtol consumes completely becomes a 1-based position; any other name is looked
    // up as recipients text. For example, "3" selects the third file, while "3a" and "" are
    // treated as keys.
    char* end = nullptr;
    const long position = std::strtol(name.c_str(), &end, 10);
    Variant index = !name.empty() && *end == '\0' ? Variant(static_cast<com::LONG>(position))
                                                  : Variant(name.c_str());
    Variant found;
    HRESULT hr = files->get_Item(index.get(), found.Put());
    if (FAILED(hr)) return hr;
    *file = com::QueryTo<IStorageFile>(found.get().punkVal);
    // A found element that is not an IStorageFile counts as a failure with E_NOINTERFACE.
    return *file ? S_OK : com::E_NOINTERFACE;
}

// Up to 4 KiB of a stream of `parent`, or empty.
std::string ReadSmallStream(com::IStorage* parent, const char16_t* name) {
    // A single Read of at most 4096 bytes; the string is cut to the count actually read. A stream
    // that cannot be opened, or a read that returns nothing, yields an empty string, and a longer
    // stream is truncated.
    ComPtr<com::IStream> stream;
    if (FAILED(parent->OpenStream(name, nullptr, com::STGM_READ | com::STGM_SHARE_EXCLUSIVE, 0,
                                  stream.Put())))
        return {};
    std::string bytes(4096, '\0');
    com::ULONG read = 0;
    stream->Read(bytes.data(), static_cast<com::ULONG>(bytes.size()), &read);
    bytes.resize(read);
    return bytes;
}

// The subject of the message in an item storage's "MAPI_DATA" (a .msg layout).
std::string SubjectOf(com::IStorage* item) {
    // Returns "(no message)" without a MAPI_DATA storage. Otherwise it tries the first stream as
    // UTF-16 text and falls back to the second as 8-bit text.
    ComPtr<com::IStorage> data;
    if (FAILED(item->OpenStorage(u"MAPI_DATA", nullptr, com::STGM_READ | com::STGM_SHARE_EXCLUSIVE,
                                 nullptr, 0, data.Put())))
        return "(no message)";
    std::string wide = ReadSmallStream(data.Get(), u"__substg1.0_0037001F");
    if (!wide.empty()) {
        std::u16string text;
        // Byte pairs are joined low byte first, so 0x41 0x00 becomes u'A'. An odd trailing byte is
        // dropped, and trailing NUL characters are stripped before conversion to UTF-8.
        for (size_t i = 0; i + 1 < wide.size(); i += 2)
            text += static_cast<char16_t>(static_cast<unsigned char>(wide[i]) |
                                          static_cast<unsigned char>(wide[i + 1]) << 8);
        while (!text.empty() && text.back() == 0)
            text.pop_back();
        return com::Utf16ToUtf8(text);
    }
    std::string narrow = ReadSmallStream(data.Get(), u"__substg1.0_0037001E");
    // Cut at the first NUL; with no NUL, find returns npos and the whole text is kept.
    return narrow.substr(0, narrow.find('\0'));
}

// Opens the child storage `name` of `parent` and calls `visit` with the UTF-8 name of each
// sub-storage; streams, and sub-storages that fail to open, are skipped. Only a failure to open
// the container or to start enumerating is returned. The loop ends when Next returns anything
// other than S_OK, including S_FALSE at the end. pwcsName is allocated by the enumerator, so it is
// copied and then freed with CoTaskMemFree.
template <class Visit>
HRESULT ForEachElement(com::IStorage* parent, const char16_t* name, Visit visit) {
    ComPtr<com::IStorage> container;
    HRESULT hr = parent->OpenStorage(name, nullptr, com::STGM_READ | com::STGM_SHARE_EXCLUSIVE,
                                     nullptr, 0, container.Put());
    if (FAILED(hr)) return hr;
    ComPtr<com::IEnumSTATSTG> elements;
    hr = container->EnumElements(0, nullptr, 0, elements.Put());
    if (FAILED(hr)) return hr;
    com::STATSTG stat{};
    while (elements->Next(1, &stat, nullptr) == S_OK) {
        std::u16string element(stat.pwcsName);
        com::CoTaskMemFree(stat.pwcsName);
        ComPtr<com::IStorage> storage;
        if (stat.type == com::STGTY_STORAGE &&
            SUCCEEDED(container->OpenStorage(element.c_str(), nullptr,
                                             com::STGM_READ | com::STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                             storage.Put())))
            visit(com::Utf16ToUtf8(element), storage.Get());
    }
    return S_OK;
}

// The ID of the shared folder an item's storage belongs to, from its persisted property
// block ("Contents": the item's ID, then its folder's).
std::string FolderIdOf(com::IStorage* item) {
    // The block holds the item's ID and then its folder's; both strings are read in that order,
    // and the second is returned. Any failure yields an empty ID.
    ComPtr<com::IStream> contents;
    if (FAILED(item->OpenStream(u"Contents", nullptr, com::STGM_READ | com::STGM_SHARE_EXCLUSIVE, 0,
                                contents.Put())))
        return {};
    korrel::PropertyBlockReader block(contents.Get());
    Bstr id, folder;
    if (FAILED(block.Begin()) || FAILED(block.String(&id)) || FAILED(block.String(&folder)))
        return {};
    return Text(folder);
}

// The folders and items a package file holds, as a listing.
int ShowPackage(const std::string& path, bool json) {
    // Folders are listed before items; folders leave the Action column empty and show their
    // CustomInfo in the last column.
    PackageContents contents;
    std::string problem;
    HRESULT hr = ReadPackage(path, &contents, &problem);
    if (FAILED(hr)) return Fail(problem, hr);
    Listing listing({"Kind", "Element", "ID", "Action", "Subject or CustomInfo"});
    for (const PackageContents::Folder& folder : contents.folders)
        listing.Add({"folder", folder.element, folder.id, "", folder.info});
    for (const PackageContents::Item& item : contents.items)
        listing.Add({"item", item.element, item.id, ActionName(item.action), item.subject});
    listing.Print(json);
    return 0;
}

// A name in `directory` for a file called `name`: the name itself, or with a number added
// when a file of that name is there already.
std::filesystem::path FreeNameIn(const std::filesystem::path& directory, const std::string& name) {
    namespace fs = std::filesystem;
    // Tries the plain name first, then inserts -2, -3 and so on before the extension: with "a.pkg"
    // present, the result is "a-2.pkg". For "a.b.pkg", the stem is "a.b". A failing exists check
    // counts as a free name.
    const fs::path base(name);
    fs::path target = directory / base;
    std::error_code ignored;
    for (int n = 2; fs::exists(target, ignored); ++n)
        target = directory /
                 (base.stem().string() + "-" + std::to_string(n) + base.extension().string());
    return target;
}

// Moves a file into place in one step: a rename, or, when the folder lies on another file
// system, a copy under a hidden name beside the target that is synced and then renamed.
// An interrupted move leaves the source whole (and at most the hidden copy, which the next
// move of the file replaces).
bool MoveFile(const std::filesystem::path& from, const std::filesystem::path& to,
              std::string* problem) {
    namespace fs = std::filesystem;
    // A rename is tried first. Only a cross-device error takes the copy path; any other rename
    // error is returned as it is.
    std::error_code error;
    fs::rename(from, to, error);
    if (error == std::errc::cross_device_link) {
        error.clear();
        // For example, moving /tmp/x.pkg to /home/d/x-2.pkg uses /home/d/.x.pkg.part.
        // overwrite_existing lets a copy left by an earlier interrupted move be replaced.
        const fs::path part = to.parent_path() / ("." + from.filename().string() + ".part");
        if (fs::copy_file(from, part, fs::copy_options::overwrite_existing, error)) {
            const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
            // The copy is flushed to disk before it is renamed into place. A failed open or fsync
            // counts as a failed copy, reported through errno.
            const bool synced = fd >= 0 && ::fsync(fd) == 0;
            if (fd >= 0) ::close(fd);
            if (!synced) error = std::error_code(errno, std::generic_category());
        }
        if (!error) fs::rename(part, to, error);
        if (!error) fs::remove(from, error);
        std::error_code ignored;
        // On any error after the copy began, the hidden copy is deleted.
        if (error) fs::remove(part, ignored);
    }
    if (error) *problem = error.message();
    return !error;
}

// Hands one package file to the user: taken from the library's writers (Lock waits for one
// still at it), moved into the folder, and only then forgotten. Killed on the way, the file
// is either still recorded where it was (a later take moves it) or already in the folder
// with its record left, which the next logon drops as a file gone.
int TakePackage(IStorageFiles* files, const std::string& recipients,
                const std::filesystem::path& directory) {
    Variant found;  // by its key, whatever the text looks like
    // The lookup goes by text key and not through FindPackage, so recipients such as "12" are
    // never read as a position.
    HRESULT hr = files->get_Item(Variant(recipients.c_str()).get(), found.Put());
    ComPtr<IStorageFile> file;
    if (SUCCEEDED(hr)) file = com::QueryTo<IStorageFile>(found.get().punkVal);
    if (SUCCEEDED(hr) && !file) hr = com::E_NOINTERFACE;
    if (SUCCEEDED(hr)) hr = file->Lock();
    if (FAILED(hr)) return Fail("taking the package file of " + recipients, hr);
    Bstr path;
    file->get_Path(path.Put());
    const std::filesystem::path from(Text(path));
    // The target keeps the source file's name, numbered if the folder already has a file of that
    // name.
    const std::filesystem::path to = FreeNameIn(directory, from.filename().string());
    std::string problem;
    const bool moved = MoveFile(from, to, &problem);
    // Unlocked before the outcome is checked, so the file is released whether or not the move
    // succeeded.
    file->Unlock();
    if (!moved) {
        std::fprintf(stderr, "korrelctl: cannot move %s to %s: %s (it stays there)\n",
                     from.c_str(), to.c_str(), problem.c_str());
        return 1;
    }
    // A failed Remove is reported but the command still returns 0, because the file has already
    // been moved.
    hr = files->Remove(Variant(recipients.c_str()).get());
    if (FAILED(hr))  // the next logon drops the record of a file that has gone
        Fail("forgetting the package file of " + recipients + " (it was taken)", hr);
    std::printf("took %s: %s\n", recipients.c_str(), to.c_str());
    return 0;
}

// Hands every package file to the user (TakePackage).
int TakePackages(IStorageFiles* files, const std::vector<std::string>& args,
                 const AdminOptions& options) {
    // `args` still holds the verb "take", so exactly one element means no further arguments.
    if (args.size() != 1 || options.to.empty())
        return BadArguments("packages take needs --to DIR (and no other argument)");
    const std::filesystem::path directory(options.to);
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error || !std::filesystem::is_directory(directory, error))
        return Failure("cannot use the folder " + options.to + ": " + error.message());
    std::vector<std::string> known;  // by recipients: positions change as files are forgotten
    com::LONG count = 0;
    files->get_Count(&count);
    // Keys are collected before any take because each Remove shifts positions: with three files,
    // taking the first one turns the old second file into position 1.
    for (com::LONG i = 1; i <= count; ++i) {
        ComPtr<IStorageFile> file;
        if (FAILED(FindPackage(files, std::to_string(i), &file))) continue;
        Bstr recipients;
        file->get_Recipients(recipients.Put());
        known.push_back(Text(recipients));
    }
    int code = 0;
    for (const std::string& recipients : known)
        if (int taken = TakePackage(files, recipients, directory)) code = taken;
    return code;
}

// list, take and failed take no name; the remaining verbs need exactly one recipients text or
// position after the verb.
int RunPackages(ISession2* session, const std::vector<std::string>& args,
                const AdminOptions& options) {
    if (args.empty())
        return BadArguments("packages needs list, add, remove, lock, unlock, show, take or failed");
    const std::string& verb = args[0];
    ComPtr<IStorageFiles> files;
    HRESULT hr = session->get_StorageFiles(files.Put());
    if (FAILED(hr)) return Fail("StorageFiles", hr);
    if (verb == "list") {
        Listing listing({"Recipients", "Path", "Locked", "OnDisk"});
        com::LONG count = 0;
        files->get_Count(&count);
        for (com::LONG i = 1; i <= count; ++i) {
            ComPtr<IStorageFile> file;
            if (FAILED(FindPackage(files.Get(), std::to_string(i), &file))) continue;
            Bstr recipients, path;
            com::VARIANT_BOOL locked = com::VARIANT_FALSE;
            file->get_Recipients(recipients.Put());
            file->get_Path(path.Put());
            file->get_isLocked(&locked);
            std::error_code ignored;
            // OnDisk reports whether the recorded path currently exists; a record can outlive its
            // file.
            listing.Add({Text(recipients), Text(path), locked ? "yes" : "no",
                         std::filesystem::exists(Text(path), ignored) ? "yes" : "no"});
        }
        listing.Print(options.json);
        return 0;
    }
    if (verb == "take") return TakePackages(files.Get(), args, options);
    if (verb == "failed") {
        if (args.size() != 1) return BadArguments("packages failed takes no argument");
        return ListFailedPackages(session, options.json);
    }
    if (args.size() != 2)
        return BadArguments("packages " + verb + " needs one RECIPIENTS (or position)");
    const std::string& name = args[1];
    if (verb == "add") {
        ComPtr<IStorageFile> file;
        hr = files->Add(Bstr(name).get(), file.Put());
        // Add's E_FAIL is read as a duplicate recipients key.
        if (hr == com::E_FAIL) return Failure("a package file for \"" + name + "\" exists already");
        if (FAILED(hr)) return Fail("adding a package file for " + name, hr);
        Bstr path;
        file->get_Path(path.Put());
        std::printf("%s\n", Text(path).c_str());
        return 0;
    }
    // show also accepts the path of an existing regular file. Such a name is read from disk and is
    // never looked up as recipients or a position.
    if (verb == "show" && std::filesystem::is_regular_file(name))
        return ShowPackage(name, options.json);
    ComPtr<IStorageFile> file;
    hr = FindPackage(files.Get(), name, &file);
    if (FAILED(hr)) return Failure("no package file for \"" + name + "\" (see packages list)");
    Bstr path;
    file->get_Path(path.Put());
    if (verb == "show") return ShowPackage(Text(path), options.json);
    if (verb == "remove") {
        Bstr recipients;
        file->get_Recipients(recipients.Put());
        // Removes by the recipients read back from the file, so a position also resolves to its
        // key. Only the record goes; the file stays on disk.
        hr = files->Remove(Variant(recipients.view()).get());
        if (FAILED(hr)) return Fail("removing the package file of " + name, hr);
        std::printf("forgot %s (the file stays: %s)\n", Text(recipients).c_str(),
                    Text(path).c_str());
        return 0;
    }
    if (verb == "lock" || verb == "unlock") {
        hr = file->put_isLocked(verb == "lock" ? com::VARIANT_TRUE : com::VARIANT_FALSE);
        if (FAILED(hr)) return Fail(verb, hr);
        std::printf("%s %s\n", verb == "lock" ? "locked" : "unlocked", Text(path).c_str());
        return 0;
    }
    return BadArguments("unknown packages command \"" + verb + "\"");
}

// Items and locks ----------------------------------------------------------------------------

// The bytes of a file as the byte-array variant IItem.Stream takes.
int ReadMessageFile(const std::string& path, Variant* image) {
    // Reads the whole file into memory; an empty file is rejected before any array is created.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failure("cannot read " + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return Failure(path + " is empty, not a .msg file");
    // One dimension with a lower bound of 0 and one element per byte of the file.
    com::SAFEARRAYBOUND bound{static_cast<com::ULONG>(bytes.size()), 0};
    com::SAFEARRAY* array = com::SafeArrayCreate(com::VT_UI1, 1, &bound);
    if (array == nullptr) return Fail("reading " + path, com::E_OUTOFMEMORY);
    std::memcpy(array->pvData, bytes.data(), bytes.size());
    image->ptr()->vt = com::VT_ARRAY | com::VT_UI1;
    image->ptr()->parray = array;
    return 0;
}

void PrintSubmitted(korrel3::IItem* item, const char* what) {
    Bstr itemId, entryId;
    item->get_ID(itemId.Put());
    item->get_EntryID(entryId.Put());
    std::printf("%s %s (entry %s)\n", what, Text(itemId).c_str(), Text(entryId).c_str());
}

// item submit FOLDER: the folder is registered first (its options and fingerprints take part
// in the write); then a .msg file is written as the item --id or --entry names (a new item
// when the library has no record of it), or that item's message is deleted.
int SubmitItem(ISession2* session, const std::vector<std::string>& paths,
               const AdminOptions& options) {
    // Exactly one of --file and --delete is required: the two sides are equal both when neither is
    // given and when both are.
    if (options.file.empty() == !options.remove)
        return BadArguments("item submit needs --file MSG or --delete");
    if (paths.empty()) return BadArguments("item submit needs the item's FOLDER");
    Variant image;
    if (!options.file.empty()) {
        if (int code = ReadMessageFile(options.file, &image)) return code;
    }
    AdminOptions folderOptions = options;  // --id and --entry name the item, not the folder
    folderOptions.id.clear();
    folderOptions.entry.clear();
    std::vector<ComPtr<IFolder>> folders;
    std::vector<FolderRow> rows;
    if (int code = RegisterNamed(session, paths, folderOptions, &folders, &rows)) return code;
    const Variant id = options.id.empty() ? Variant::Missing() : Variant(options.id.c_str());
    const Variant entry =
        options.entry.empty() ? Variant::Missing() : Variant(options.entry.c_str());
    ComPtr<korrel3::IItem> item;
    // Starts as "not found", so with neither --id nor --entry the item is always created new.
    HRESULT hr = com::DISP_E_MEMBERNOTFOUND;
    if (!options.id.empty() || !options.entry.empty())
        hr = session->GetItemFromID(id.get(), entry.get(), Variant::Missing().get(), item.Put());
    // Deleting needs an existing record. An unknown --entry is also refused, because CreateItem
    // takes only an ID, so only an unknown --id, or none, creates an item.
    if (hr == com::DISP_E_MEMBERNOTFOUND && (options.remove || !options.entry.empty())) {
        std::fprintf(stderr, "korrelctl: the library has no record of that item\n");
        return 1;
    }
    if (hr == com::DISP_E_MEMBERNOTFOUND) {
        // The new item gets the message bytes and the --id (Missing when none was given) in the
        // first named folder.
        hr = folders[0]->CreateItem(image.get(), id.get(), item.Put());
        if (FAILED(hr)) return Fail("CreateItem from " + options.file, hr);
    } else if (FAILED(hr)) {
        return Fail("GetItemFromID", hr);
    } else {
        // For an existing item, --delete marks its action as deleted; otherwise the new message
        // bytes replace its stream.
        hr = options.remove ? item->put_Action(korrel3::kr_ac_Deleted)
                            : item->put_Stream(image.get());
        if (FAILED(hr)) return Fail(options.remove ? "Action" : "reading " + options.file, hr);
    }
    // Submit runs on every path that reaches here: created, replaced or deleted.
    hr = item->Submit();
    if (FAILED(hr)) return Fail("Submit", hr);
    PrintSubmitted(item.Get(), options.remove ? "deleted" : "submitted");
    return 0;
}

int RunItem(ISession2* session, const std::vector<std::string>& args, const AdminOptions& options) {
    // With no arguments the verb is empty, so no branch matches and the usage message at the end
    // is returned.
    const std::string verb = args.empty() ? "" : args[0];
    if (verb == "submit")
        return SubmitItem(session, std::vector<std::string>(args.begin() + 1, args.end()), options);
    if (verb == "import") {
        if (args.size() != 4) return BadArguments("item import needs ID ENTRYID STOREID");
        HRESULT hr =
            session->ImportItem(Bstr(args[1]).get(), Bstr(args[2]).get(), Bstr(args[3]).get());
        // E_INVALIDARG from ImportItem is reported as a value over the listed lengths, with exit
        // code 2.
        if (hr == com::E_INVALIDARG)
            return BadArguments(
                "a value is too long (ID 49, EntryID 254, StoreID 1023 characters)");
        if (FAILED(hr)) return Fail("ImportItem", hr);
        std::printf("imported %s\n", args[1].c_str());
        return 0;
    }
    if (verb == "delete") {
        if (args.size() != 2) return BadArguments("item delete needs ID");
        HRESULT hr = session->DeleteItem(Bstr(args[1]).get());
        if (FAILED(hr)) return Fail("DeleteItem", hr);
        std::printf("deleted the record of %s\n", args[1].c_str());
        return 0;
    }
    // get, send and display share the lookup by --id or --entry; an unknown item exits with 1.
    if (verb == "get" || verb == "send" || verb == "display") {
        if (options.id.empty() && options.entry.empty())
            return BadArguments("item " + verb + " needs --id ID or --entry HEX");
        Variant id = options.id.empty() ? Variant::Missing() : Variant(options.id.c_str());
        Variant entry = options.entry.empty() ? Variant::Missing() : Variant(options.entry.c_str());
        ComPtr<korrel3::IItem> item;
        HRESULT hr =
            session->GetItemFromID(id.get(), entry.get(), Variant::Missing().get(), item.Put());
        if (hr == com::DISP_E_MEMBERNOTFOUND) {
            std::fprintf(stderr, "korrelctl: the library has no record of that item\n");
            return 1;
        }
        if (FAILED(hr)) return Fail("GetItemFromID", hr);
        if (verb == "display") {
            // The form reaches the item's folder through the library: it is registered first.
            if (args.size() < 2) return BadArguments("item display needs the item's FOLDER");
            // The folder is registered with default options, so the --id and --entry that named
            // the item are not applied to it.
            AdminOptions registration;
            std::vector<ComPtr<IFolder>> folders;
            std::vector<FolderRow> rows;
            const std::vector<std::string> paths(args.begin() + 1, args.end());
            if (int code = RegisterNamed(session, paths, registration, &folders, &rows))
                return code;
            hr = item->Display(com::VARIANT_FALSE, 0);
            if (FAILED(hr)) return Fail("Display", hr);
            std::printf("opened in the item editor\n");
            return 0;
        }
        if (verb == "send") {
            if (options.to.empty()) return BadArguments("item send needs --to RECIPIENTS");
            hr = item->Send(Bstr(options.to).get());
            if (FAILED(hr)) return Fail("Send", hr);
            std::printf("packed for %s\n", options.to.c_str());
            return 0;
        }
        // get prints the item's three identifiers as a single-row listing.
        Bstr itemId, entryId, storeId;
        item->get_ID(itemId.Put());
        item->get_EntryID(entryId.Put());
        item->get_StoreID(storeId.Put());
        Listing listing({"ID", "EntryID", "StoreID"});
        listing.Add({Text(itemId), Text(entryId), Text(storeId)});
        listing.Print(options.json);
        return 0;
    }
    return BadArguments("item needs import, get, send, submit, display or delete");
}

// "locked" matches neither branch, so hr stays S_OK and the command only reports the current
// state. --keep passes VARIANT_FALSE as LockItem's third argument.
int RunLock(ISession2* session, const std::string& verb, const std::vector<std::string>& args,
            const AdminOptions& options) {
    if (args.size() != 2) return BadArguments(verb + " needs ENTRYID STOREID");
    const Bstr entry(args[0]), store(args[1]);
    HRESULT hr = S_OK;
    if (verb == "lock")
        hr = session->LockItem(entry.get(), store.get(),
                               options.keep ? com::VARIANT_FALSE : com::VARIANT_TRUE);
    else if (verb == "unlock")
        hr = session->UnlockItem(entry.get(), store.get());
    // UnlockItem's E_FAIL is read as "not locked" and reported with exit code 1.
    if (verb == "unlock" && hr == com::E_FAIL) return Failure("that item is not locked");
    if (FAILED(hr)) return Fail(verb, hr);
    com::VARIANT_BOOL locked = com::VARIANT_FALSE;
    // After lock or unlock, the state is read back, so the printed line shows what the library now
    // records.
    hr = session->IsItemLocked(entry.get(), store.get(), &locked);
    if (FAILED(hr)) return Fail("IsItemLocked", hr);
    std::printf("%s\n", locked ? "locked" : "not locked");
    return 0;
}

}  // namespace

// Opens the file read-only, denying other writers, and requires the "1.0" storage.
// ForEachElement's results are not checked, so a package without Folders or Items yields empty
// lists and still returns S_OK.
HRESULT ReadPackage(const std::string& path, PackageContents* contents, std::string* problem) {
    ComPtr<com::IStorage> root, version;
    HRESULT hr = storage::StgOpenStorage(
        path.c_str(), nullptr, com::STGM_READ | com::STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put());
    if (FAILED(hr)) {
        *problem = "opening the package file " + path;
        return hr;
    }
    hr = root->OpenStorage(u"1.0", nullptr, com::STGM_READ | com::STGM_SHARE_EXCLUSIVE, nullptr, 0,
                           version.Put());
    if (FAILED(hr)) {
        *problem = path + " holds no \"1.0\" storage: not a package file";
        return hr;
    }
    ForEachElement(version.Get(), u"Folders", [&](const std::string& element, com::IStorage* s) {
        // An element is listed even if its object cannot be created or loaded; its ID and info
        // then print empty.
        ComPtr<com::IPersistStorage> folder;
        com::CoCreateInstance(korrel3::CLSID_Folder, nullptr, com::CLSCTX_INPROC_SERVER,
                              com::IPersistStorage::kIid, folder.PutVoid());
        Bstr id, info;
        if (folder && SUCCEEDED(folder->Load(s))) {
            auto described = com::QueryTo<IFolder>(folder.Get());
            described->get_ID(id.Put());
            described->get_CustomInfo(info.Put());
        }
        contents->folders.push_back({element, Text(id), Text(info)});
    });
    ForEachElement(version.Get(), u"Items", [&](const std::string& element, com::IStorage* s) {
        ComPtr<com::IPersistStorage> item;
        com::CoCreateInstance(korrel3::CLSID_Item, nullptr, com::CLSCTX_INPROC_SERVER,
                              com::IPersistStorage::kIid, item.PutVoid());
        Bstr id;
        korrel3::kr_Action action = korrel3::kr_ac_NoAction;
        if (item && SUCCEEDED(item->Load(s))) {
            auto described = com::QueryTo<korrel3::IItem>(item.Get());
            described->get_ID(id.Put());
            described->get_Action(&action);
        }
        // The folder ID and subject are read straight from the element's storage, apart from the
        // object loaded above.
        contents->items.push_back({element, Text(id), FolderIdOf(s), SubjectOf(s), action});
    });
    return S_OK;
}

// Registers the folders named on the command line (paths, or --entry with --store), the
// first under --id when given.
int RegisterNamed(ISession2* session, const std::vector<std::string>& paths,
                  const AdminOptions& options, std::vector<ComPtr<IFolder>>* folders,
                  std::vector<FolderRow>* rows) {
    // Every path is resolved before anything is registered, so one unknown path fails the command
    // with no folder added. An --entry and --store pair is appended after the paths, with an empty
    // path.
    ComPtr<com::IUnknown> raw;
    HRESULT hr = session->get_Raw(raw.Put());
    auto mapiSession = com::QueryTo<mapi::IMAPISession>(raw.Get());
    if (FAILED(hr) || !mapiSession)
        return Fail("the session's MAPI session", FAILED(hr) ? hr : com::E_NOINTERFACE);
    std::vector<std::pair<std::string, FolderLocation>> named;
    for (const std::string& path : paths) {
        FolderLocation location;
        std::string problem;
        hr = FindFolderByPath(mapiSession.Get(), path, &location, &problem);
        if (FAILED(hr)) return Failure("no folder " + path + ": " + problem);
        named.emplace_back(path, location);
    }
    if (!options.entry.empty() || !options.store.empty()) {
        if (options.entry.empty() || options.store.empty())
            return BadArguments("a folder named by identifiers needs both --entry and --store");
        named.emplace_back("", FolderLocation{options.entry, options.store});
    }
    if (named.empty())
        return BadArguments("name a folder: \"\\\\Store\\Folder\" or --entry HEX --store HEX");
    ComPtr<IFolders> collection;
    hr = session->get_Folders(collection.Put());
    if (FAILED(hr)) return Fail("Folders", hr);
    for (size_t i = 0; i < named.size(); ++i) {
        const auto& [path, location] = named[i];
        // Only the first named folder gets --id; the others are registered without an ID.
        Variant id =
            i == 0 && !options.id.empty() ? Variant(options.id.c_str()) : Variant::Missing();
        ComPtr<IFolder> folder;
        hr = collection->Add(Bstr(location.entryId).get(), Bstr(location.storeId).get(), id.get(),
                             Variant::Missing().get(), folder.Put());
        const std::string name = path.empty() ? location.entryId : path;
        // E_INVALIDARG from Add is read as an unacceptable ID, with exit code 2.
        if (hr == com::E_INVALIDARG)
            return BadArguments("the ID \"" + options.id +
                                "\" cannot name a folder (at most 49 characters, no \\, / or ..)");
        if (FAILED(hr)) return Fail("registering " + name, hr);
        rows->push_back(RowOf(folder.Get(), path));
        folders->push_back(folder);
    }
    return 0;
}

namespace {

// Registers the folders and serves the apartment (where the callbacks arrive and print their
// lines) until interrupted.
int RunWatch(ISession2* session, const std::vector<std::string>& args,
             const AdminOptions& options) {
    // `args` are folder paths. The watching lines are flushed before serving begins so they appear
    // before any callback output when stdout is a pipe. The call blocks until an interrupt
    // arrives.
    std::vector<ComPtr<IFolder>> folders;
    std::vector<FolderRow> rows;
    if (int code = RegisterNamed(session, args, options, &folders, &rows)) return code;
    for (const FolderRow& row : rows)
        std::printf("watching %s %s\n", row.id.c_str(),
                    row.path.empty() ? row.entryId.c_str() : row.path.c_str());
    std::fflush(stdout);
    CatchInterrupts();
    ServeApartmentUntil(Interrupted);
    return 0;
}

}  // namespace

// The command names that RunAdminCommand handles.
bool IsAdminCommand(const std::string& command) {
    if (command == "watch") return true;
    return command == "folders" || command == "packages" || command == "item" ||
           command == "lock" || command == "unlock" || command == "locked";
}

int RunAdminCommand(ISession2* session, const std::string& command,
                    const std::vector<std::string>& args, const AdminOptions& options) {
    // Any other name reaches RunLock, where a name other than lock or unlock only reports the lock
    // state.
    if (command == "folders") return RunFolders(session, args, options);
    if (command == "packages") return RunPackages(session, args, options);
    if (command == "item") return RunItem(session, args, options);
    if (command == "watch") return RunWatch(session, args, options);
    return RunLock(session, command, args, options);
}

// The thread's error info, if any is set, supplies the description; GetErrorInfo hands it over and
// clears it. Without it, the table's meaning for `hr` is used, or "failed" when `hr` is not in the
// table. The HRESULT is always printed in hex, and the function returns 1.
int Fail(const std::string& what, HRESULT hr) {
    static const std::map<HRESULT, const char*> kMeanings = {
        {com::E_INVALIDARG, "a value is not acceptable"},
        {com::E_FAIL, "the library could not do it"},
        {com::E_POINTER, "an identifier is missing"},
        {com::DISP_E_MEMBERNOTFOUND, "not found"},
        {com::DISP_E_EXCEPTION, "refused"},
        {com::MAPI_E_NOT_FOUND, "not found"},
        {kLockTimedOut, "another writer holds the package file; try again"},
        {static_cast<HRESULT>(0x80030002), "the file is not there"},
        {static_cast<HRESULT>(0x800300FB), "the file is damaged or not a compound file"},
        {static_cast<HRESULT>(0x80030020), "the file is in use by another program"},
    };
    auto it = kMeanings.find(hr);
    std::string description;
    ComPtr<com::IErrorInfo> info;
    if (com::GetErrorInfo(0, info.Put()) == S_OK) {
        Bstr text;
        info->GetDescription(text.Put());
        description = Text(text);
    }
    if (description.empty()) description = it != kMeanings.end() ? it->second : "failed";
    std::fprintf(stderr, "korrelctl: %s: %s (0x%08X)\n", what.c_str(), description.c_str(),
                 static_cast<unsigned>(hr));
    return 1;
}

// Exit code 2 marks a usage error, unlike Failure's 1 for a command that could not be carried out.
int BadArguments(const std::string& message) {
    std::fprintf(stderr, "korrelctl: %s\n", message.c_str());
    return 2;
}

int Failure(const std::string& message) {
    std::fprintf(stderr, "korrelctl: %s\n", message.c_str());
    return 1;
}

}  // namespace korrelctl
