// store: profiles, stores, folders and items of the message-store service.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "mapi/entryid.h"
#include "mapi/session.h"
#include "property_names.h"
#include "store_commands.h"
#include "store_text.h"

using namespace storetool;

namespace {

// Printed whole by ParseArgs for --help or -h. Error messages print instead the one-line usage of
// the command's entry in the syntax table, so a change to a command's form belongs in both places.
constexpr const char* kUsage =
    R"(store: profiles, stores, folders and items of the message-store service.

  store profile create NAME | list | default [NAME] | delete NAME
                                   the first profile created is the default one
  store add [--profile P] --kind 3|5|0 --name "Mailbox - Ann" FILE
                                   add a store (created when FILE does not exist) to a profile
  store add [--profile P] --kind 3 --name NAME --caldav URL --user USER --secret FILE CACHE
                                   add an account on a calendar server (CalDAV); its calendars
                                   become calendar folders, CACHE is the replica every program
                                   reads (and keeps using when the server is away); FILE holds
                                   the password and may be read by its owner only (mode 0600)
  store sync [--profile P] NAME    one pass: the server's changes into the replica, the local
                                   changes to the server (a bar shows a first pass on a
                                   terminal); a replica that is gone is built again; exits 1
                                   when an item was not sent, a server event left out or a
                                   calendar not pulled
  store sync NAME --status         what is queued for the server, and how the last pass ended
  store remove [--profile P] NAME  the store leaves the profile; its file stays
  store folders [--profile P]      the folder tree of every store of the profile
  store mkfolder PATH [--class IPF.Appointment]
                                   without --class the folder holds what its parent holds
  store rnfolder PATH NAME         rename a folder
  store mvfolder PATH PARENT       move a folder (with what it holds) into PARENT, a folder of
                                   its store or another; into another store it is copied there
                                   first (new entry identifiers) and deleted once the copy is
                                   complete
  store cpfolder PATH PARENT       copy a folder with its items and subfolders into PARENT, a
                                   folder of any store of the profile
  store rmfolder PATH              delete a folder for good, with what it holds
  store items FOLDER [--json]      the items of a folder
  store show ITEM [--json]         every property of an item (named ones by set and id/name)
  store put FOLDER --subject S --start T --end T [--location L] [--label 0..10]
            [--set TAG=VALUE]...   create an appointment; prints its entry identifier
  store set ITEM [--subject S] [--start T] [--end T] [--location L] [--label 0..10]
            [--set TAG=VALUE]...
  store rm ITEM
  store mv ITEM FOLDER             move an item into another folder of its store
  store watch FOLDER [--count N]   print the folder's changes as they happen, one line each
                                   (until interrupted, or after N); a line shows the row as
                                   the table reads it when the change reaches it, so changes
                                   in quick succession may show the same state, and an item
                                   added and removed before then shows no line at all
  store watch --store S [--count N]
                                   the same for every folder and item of store S (by name):
                                   created, deleted, modified, moved, copied; every
                                   change has its line. While watching, the profile's
                                   calendar-server stores are synced: every 5 s, 200 ms
                                   after a local change, and again after a failure (from
                                   1 s, doubling up to 5 min)
  store export ITEM FILE.msg       write an item as an Outlook item file
  store import FOLDER FILE.msg     add the message of an Outlook item file to a folder;
                                   prints its entry identifier
  store export ITEM|FOLDER FILE.ics
                                   write an appointment, or every appointment of a folder, as
                                   an iCalendar file (series with their rules and changed
                                   occurrences) that other calendar programs read
  store import FOLDER FILE.ics     add every event of an iCalendar file to a folder (a series
                                   with its changed occurrences as one item, times in the
                                   file's zones); prints their entry identifiers. A file with
                                   an event that does not read is refused as a whole
  store dump FILE.msg              every property of an Outlook item file, its recipients,
                                   attachments and embedded messages (well-known and named
                                   properties by name)
  store demo                       a default profile "Outlook" with three mailboxes, public
                                   folders and a personal store, each calendar filled (run
                                   again, it adds what an interrupted run left out)

FOLDER and PATH are Outlook paths: "\\Mailbox - Ann\Calendar\Team". ITEM is an entry
identifier in hex. Times are local: "2026-12-14 09:00". TAG=VALUE sets a property by tag
(hex, with its type): 0x0037001F=Subject. --profile defaults to the default profile.
A store of the profile that cannot be opened is reported; the others are used.
Exit code 0 on success, 1 on a failure (with a message), 2 for bad arguments.
)";

// A missing property gives an empty string, so a listing prints a blank column rather than
// failing.
std::string Text(const std::vector<Property>& properties, ULONG tag) {
    const Property* p = FindProperty(properties, tag);
    return p ? ValueText(*p) : "";
}

// Walks depth-first, printing each folder before its subfolders and building each path from the
// parent's path plus "\" and the display name. A folder whose properties cannot be read is skipped
// together with its whole subtree, because the `continue` comes before the recursion.
void PrintTree(StoreFile& store, StoreFile::Key folder, const std::string& path) {
    std::vector<StoreFile::Key> children;
    store.SubFolders(folder, &children);
    for (StoreFile::Key child : children) {
        std::vector<Property> props;
        if (FAILED(store.FolderProperties(child, &props))) continue;
        std::string childPath = path + "\\" + Text(props, PR_DISPLAY_NAME_W);
        // Columns: the path padded to 51 characters, the container class padded to 21, then the
        // content count followed by "items".
        std::printf("%s%s%s items\n", PadToWidth(childPath, 51).c_str(),
                    PadToWidth(Text(props, PR_CONTAINER_CLASS_W), 21).c_str(),
                    Text(props, PR_CONTENT_COUNT).c_str());
        PrintTree(store, child, childPath);
    }
}

// Each store prints a "\\Name" header, then only the tree under its IPM subtree, so the store root
// and any folders outside that subtree are not listed. Always exits 0; stores that failed to open
// were already reported by StoreCommand.
int Folders(const std::vector<OpenStore>& stores) {
    for (const OpenStore& store : stores) {
        std::printf("\\\\%s\n", store.ref.displayName.c_str());
        PrintTree(*store.file, store.file->DefaultFolderKey(DefaultFolder::kIpmSubtree),
                  "\\\\" + store.ref.displayName);
    }
    return 0;
}

// Splits the path at its last backslash into the parent path and the new folder's name. For
// example, "\\Mailbox - Ann\Calendar\Team" gives the parent "\\Mailbox - Ann\Calendar" and the
// name "Team".
int MakeFolderAt(const std::vector<OpenStore>& stores, const Args& args) {
    const std::string& path = args.arguments[0];
    size_t cut = path.find_last_of('\\');
    // Refuses a path with no backslash, one that ends in a backslash, or one that does not start
    // with "\\". It also refuses a last backslash before index 3, which leaves the store name
    // empty or makes the path a bare "\\Store". "\\M\Team" has cut 3 and passes.
    if (cut == std::string::npos || cut + 1 >= path.size() || path.rfind("\\\\", 0) != 0 || cut < 3)
        return ArgumentError(
            args, path + ": not a folder path like \"\\\\Mailbox - Ann\\Calendar\\Team\"");
    const OpenStore* store = nullptr;
    StoreFile::Key parent = 0, created = 0;
    // A parent of just "\\Mailbox - Ann" is matched below against the store's IPM subtree key;
    // that is the "top of a store" case the next comment describes.
    HRESULT hr = FindFolderByPath(stores, path.substr(0, cut), &store, &parent);
    if (FAILED(hr)) return Fail(path.substr(0, cut), hr);
    // Without --class a folder holds what its parent holds (the store sees to that); at the
    // top of a store, where there is nothing to inherit, it holds mail.
    std::string folderClass = args.Option("class");
    if (folderClass.empty() && parent == store->file->DefaultFolderKey(DefaultFolder::kIpmSubtree))
        folderClass = "IPF.Note";
    // With --class absent and a parent below the top, an empty class is passed on for the store to
    // fill from the parent.
    hr = store->file->CreateFolder(parent, Utf8ToUtf16(path.substr(cut + 1)),
                                   Utf8ToUtf16(folderClass), &created);
    return FAILED(hr) ? Fail(path, hr) : 0;
}

// A folder copied (with its subfolders) or moved under `parent` through the message
// objects, which write the copy with the target store's identifiers and named properties; a
// move deletes the source only once the copy is complete.
HRESULT CopyFolderByObjects(const std::string& profile, const OpenStore& store,
                            StoreFile::Key folder, const OpenStore& target, StoreFile::Key parent,
                            bool move) {
    // CopyFolder is a method of the source folder's parent, so the folder's PR_PARENT_ENTRYID is
    // needed. A folder without one is reported as a corrupt store.
    std::vector<Property> props;
    HRESULT hr = store.file->FolderProperties(folder, &props, false);
    const Property* above = FindProperty(props, PR_PARENT_ENTRYID);
    if (SUCCEEDED(hr) && above == nullptr) hr = MAPI_E_CORRUPT_STORE;
    if (FAILED(hr)) return hr;
    // The folder's own entry identifier names which child of the parent is copied or moved.
    std::vector<BYTE> id = store.file->EntryIdOf(ObjectKind::kFolder, folder);
    // The inner block scopes the session and ComPtrs, so they are released before MAPIUninitialize
    // runs. Releasing them afterwards would call into MAPI after it is shut down.
    MAPIInitialize(nullptr);
    {
        ComPtr<IMAPISession> session;
        ComPtr<IUnknown> from, to;
        hr = LogOn(profile, &session);
        if (SUCCEEDED(hr))
            hr = OpenByEntryId(session.Get(), std::get<Binary>(above->value), from.Put());
        if (SUCCEEDED(hr))
            hr = OpenByEntryId(session.Get(), target.file->EntryIdOf(ObjectKind::kFolder, parent),
                               to.Put());
        ComPtr<IMAPIFolder> source = QueryTo<IMAPIFolder>(from.Get());
        if (SUCCEEDED(hr) && !source) hr = MAPI_E_NOT_FOUND;
        // The new-name argument is null, so the copy keeps the folder's display name. FOLDER_MOVE
        // makes the call a move; otherwise COPY_SUBFOLDERS copies the whole subtree.
        if (SUCCEEDED(hr))
            hr = source->CopyFolder(static_cast<ULONG>(id.size()),
                                    reinterpret_cast<ENTRYID*>(id.data()), nullptr, to.Get(),
                                    nullptr, 0, nullptr, move ? FOLDER_MOVE : COPY_SUBFOLDERS);
    }
    MAPIUninitialize();
    // Gives the first step that failed, or CopyFolder's result.
    return hr;
}

// rnfolder, mvfolder, cpfolder and rmfolder: a folder by path changed as the command says.
int ChangeFolder(const std::vector<OpenStore>& stores, const Args& args) {
    // The command name chooses the action. rnfolder and rmfolder work in place; mvfolder and
    // cpfolder take the second argument as the target parent, which may lie in any store of the
    // profile.
    const std::string& command = args.syntax->command;
    const std::string& path = args.arguments[0];
    const OpenStore* store = nullptr;
    StoreFile::Key folder = 0;
    HRESULT hr = FindFolderByPath(stores, path, &store, &folder);
    if (FAILED(hr)) return Fail(path, hr);
    if (command == "rnfolder") {
        hr = store->file->RenameFolder(folder, Utf8ToUtf16(args.arguments[1]));
    } else if (command == "rmfolder") {
        hr = store->file->DeleteFolder(folder, true);
    } else {
        const OpenStore* target = nullptr;
        StoreFile::Key parent = 0;
        hr = FindFolderByPath(stores, args.arguments[1], &target, &parent);
        if (FAILED(hr)) return Fail(args.arguments[1], hr);
        const bool move = command == "mvfolder";
        // Only a move within one store uses the store's own MoveFolder. A copy, even within one
        // store, and a move across stores both go through the MAPI objects, where a move is a copy
        // followed by deleting the source.
        if (move && target == store)
            hr = store->file->MoveFolder(folder, parent);  // keeps its entry identifier
        else
            hr = CopyFolderByObjects(args.Option("profile"), *store, folder, *target, parent, move);
    }
    return FAILED(hr) ? Fail(path, hr) : 0;
}

// The start and end columns come from appointment tags worked out from this store's file, since
// named property ids belong to each store.
int Items(const std::vector<OpenStore>& stores, const Args& args) {
    const std::string& path = args.arguments[0];
    const OpenStore* store = nullptr;
    StoreFile::Key folder = 0;
    HRESULT hr = FindFolderByPath(stores, path, &store, &folder);
    if (FAILED(hr)) return Fail(path, hr);
    AppointmentTags tags;
    AppointmentTagsOf(*store->file, &tags);
    std::vector<std::pair<StoreFile::Key, std::vector<Property>>> messages;
    hr = store->file->FolderMessages(folder, &messages);
    if (FAILED(hr)) return Fail(path, hr);
    if (args.json) std::printf("[");
    // In JSON, every element after the first is preceded by a comma, so the output reads
    // "[{...},{...}]". The text form pads the identifier-free start and end columns to 19
    // characters and ends each line with the subject.
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::vector<Property>& props = messages[i].second;
        std::string id = Text(props, PR_ENTRYID), subject = Text(props, PR_SUBJECT_W);
        std::string start = Text(props, tags.start), end = Text(props, tags.end);
        if (args.json) {
            std::printf("%s{\"entryid\":%s,\"subject\":%s,\"start\":%s,\"end\":%s}", i ? "," : "",
                        Json(id).c_str(), Json(subject).c_str(), Json(start).c_str(),
                        Json(end).c_str());
        } else {
            std::printf("%s  %-19s  %-19s  %s\n", id.c_str(), start.c_str(), end.c_str(),
                        subject.c_str());
        }
    }
    if (args.json) std::printf("]\n");
    return 0;
}

// Lists the properties in the order MessageProperties returns them. The store file serves as the
// NameMap, so named properties print by set and id or name. JSON keys keep the full hex tag, so
// two properties never share a key.
int Show(const std::vector<OpenStore>& stores, const Args& args) {
    const std::string& item = args.arguments[0];
    const OpenStore* store = nullptr;
    StoreFile::Key key = 0;
    std::vector<Property> props;
    HRESULT hr = FindMessage(stores, item, &store, &key);
    if (SUCCEEDED(hr)) hr = store->file->MessageProperties(key, &props);
    if (FAILED(hr)) return Fail("item " + item, hr);
    if (args.json) std::printf("{");
    for (size_t i = 0; i < props.size(); ++i) {
        std::string name = TagName(*store->file, props[i].tag), value = ValueText(props[i]);
        if (args.json)
            std::printf("%s%s:%s", i ? "," : "", Json(name).c_str(), Json(value).c_str());
        else
            std::printf("%-60s %s\n", name.c_str(), value.c_str());
    }
    if (args.json) std::printf("}\n");
    return 0;
}

// Applies --subject, --location, --label, --start, --end and --set options to a property
// list; returns why one of them is refused, or "".
std::string ApplyOptions(const Args& args, const AppointmentTags& tags,
                         std::vector<Property>* props) {
    // Replaces any property with the same property id, whatever its type, or else appends one. So
    // --set 0x0037001E=... replaces a Unicode subject instead of adding a second one. Options
    // apply in this order, so a later --set of the same id wins over --subject, --location,
    // --label, --start and --end.
    auto put = [&](Property p) {
        for (Property& q : *props) {
            if (PROP_ID(q.tag) == PROP_ID(p.tag)) {
                q = std::move(p);
                return;
            }
        }
        props->push_back(std::move(p));
    };
    if (args.Has("subject")) put({PR_SUBJECT_W, Utf8ToUtf16(args.Option("subject"))});
    if (args.Has("location")) put({tags.location, Utf8ToUtf16(args.Option("location"))});
    if (args.Has("label")) {
        long long label = 0;
        // ParseWhole also accepts hex, so "--label 0x0A" is label 10, while "11" and "-1" are
        // refused.
        if (!ParseWhole(args.Option("label"), 0, 10, &label))
            return "--label " + args.Option("label") + ": a label is a whole number from 0 to 10";
        put({tags.label, static_cast<std::int32_t>(label)});
    }
    // Each time is written twice: under the appointment's named tag, and under the fixed
    // PT_SYSTIME tags 0x0060 (PidTagStartDate) or 0x0061 (PidTagEndDate). Both get the same ticks.
    for (const char* name : {"start", "end"}) {
        if (!args.Has(name)) continue;
        std::int64_t ticks = 0;
        std::string why;
        if (!ParseLocalTime(args.Option(name), &ticks, &why))
            return std::string("--") + name + " " + args.Option(name) + ": " + why;
        bool start = std::string(name) == "start";
        put({start ? tags.start : tags.end, ticks});
        put({start ? PROP_TAG(PT_SYSTIME, 0x0060) : PROP_TAG(PT_SYSTIME, 0x0061), ticks});
    }
    for (const std::string& assignment : args.sets) {
        Property p;
        std::string why;
        if (!ParseAssignment(assignment, &p, &why)) return "--set " + assignment + ": " + why;
        put(std::move(p));
    }
    // An appointment ends at or after its start.
    const Property* start = FindProperty(*props, tags.start);
    // The check runs on the merged list. For `store set ITEM --end T`, the new end is compared
    // with the start the item already holds.
    const Property* end = FindProperty(*props, tags.end);
    if (start && end && std::get<std::int64_t>(end->value) < std::get<std::int64_t>(start->value))
        return "the end (" + ValueText(*end) + ") is before the start (" + ValueText(*start) + ")";
    return "";
}

// The defaults go in first, so options and --set can override any of them. --subject, --start and
// --end are required by the syntax table, so a new appointment always has both times checked by
// ApplyOptions.
int Put(const std::vector<OpenStore>& stores, const Args& args) {
    const std::string& path = args.arguments[0];
    const OpenStore* store = nullptr;
    StoreFile::Key folder = 0, key = 0;
    HRESULT hr = FindFolderByPath(stores, path, &store, &folder);
    if (FAILED(hr)) return Fail(path, hr);
    AppointmentTags tags;
    hr = AppointmentTagsOf(*store->file, &tags);
    if (FAILED(hr)) return Fail(path, hr);
    // Busy status 2, all-day false and reminder false are written under the store's own named tags
    // from AppointmentTagsOf.
    std::vector<Property> props = {{PR_MESSAGE_CLASS_W, std::u16string(u"IPM.Appointment")},
                                   {PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ}},
                                   {tags.busyStatus, std::int32_t{2}},
                                   {tags.allDay, false},
                                   {tags.reminderSet, false}};
    std::string refused = ApplyOptions(args, tags, &props);
    if (!refused.empty()) return ArgumentError(args, refused);
    hr = store->file->SaveMessage(folder, props, &key);
    if (FAILED(hr)) return Fail(path, hr);
    Binary id = store->file->EntryIdOf(ObjectKind::kMessage, key);
    std::printf("%s\n", HexFromBin(id.data(), id.size()).c_str());
    return 0;
}

// Reads the whole item, applies the options to it, and saves the full list again into the item's
// own folder with its own key.
int Set(const std::vector<OpenStore>& stores, const Args& args) {
    const std::string& item = args.arguments[0];
    const OpenStore* store = nullptr;
    StoreFile::Key key = 0, folder = 0;
    std::vector<Property> props;
    AppointmentTags tags;
    HRESULT hr = FindMessage(stores, item, &store, &key);
    if (SUCCEEDED(hr)) hr = store->file->MessageProperties(key, &props);
    if (SUCCEEDED(hr)) hr = store->file->MessageFolder(key, &folder);
    if (SUCCEEDED(hr)) hr = AppointmentTagsOf(*store->file, &tags);
    if (FAILED(hr)) return Fail("item " + item, hr);
    std::string refused = ApplyOptions(args, tags, &props);
    if (!refused.empty()) return ArgumentError(args, refused);
    hr = store->file->SaveMessage(folder, props, &key);
    return FAILED(hr) ? Fail("item " + item, hr) : 0;
}

int Remove(const std::vector<OpenStore>& stores, const Args& args) {
    const std::string& item = args.arguments[0];
    const OpenStore* store = nullptr;
    StoreFile::Key key = 0;
    HRESULT hr = FindMessage(stores, item, &store, &key);
    if (SUCCEEDED(hr)) hr = store->file->DeleteMessage(key);
    return FAILED(hr) ? Fail("item " + item, hr) : 0;
}

// Moves an item into another folder of its store (as a client moves one into Deleted Items).
int Move(const std::vector<OpenStore>& stores, const Args& args) {
    // Both the item and the folder are resolved first. A target in another store is then refused
    // as an argument error (exit 2), because MoveMessage works within one store.
    const std::string& item = args.arguments[0];
    const std::string& path = args.arguments[1];
    const OpenStore* store = nullptr;
    const OpenStore* target = nullptr;
    StoreFile::Key key = 0, folder = 0;
    HRESULT hr = FindMessage(stores, item, &store, &key);
    if (FAILED(hr)) return Fail("item " + item, hr);
    hr = FindFolderByPath(stores, path, &target, &folder);
    if (FAILED(hr)) return Fail(path, hr);
    if (target != store) return ArgumentError(args, path + ": the item lies in another store");
    hr = store->file->MoveMessage(key, folder);
    return FAILED(hr) ? Fail("item " + item, hr) : 0;
}

int WatchCommand(const std::vector<OpenStore>& stores, const std::string& profile,
                 const Args& args) {
    // Exactly one of FOLDER and --store must be given; the equality test refuses both together and
    // neither.
    bool wholeStore = args.Has("store");
    if (wholeStore == !args.arguments.empty())
        return ArgumentError(args, wholeStore ? "a FOLDER and --store: watch one of them"
                                              : "FOLDER or --store NAME is missing");
    // The count stays 0 without --count. A given count must be at least 1, so 0 marks its absence,
    // and LONG_MAX as the bound keeps the cast to long exact.
    long long count = 0;
    if (args.Has("count") && !ParseWhole(args.Option("count"), 1, LONG_MAX, &count))
        return ArgumentError(args, "--count " + args.Option("count") +
                                       ": a count of changes is a whole number from 1");
    return Watch(stores, profile, wholeStore ? args.Option("store") : args.arguments[0], wholeStore,
                 static_cast<long>(count));
}

// The commands that work on the stores of a profile.
int StoreCommand(const Args& args) {
    // All of the profile's stores are opened once for every command here. Stores that fail are
    // reported and left out, but a failure to open the profile itself ends the run before any
    // command.
    std::string command = args.syntax->command, profile = args.Option("profile");
    std::vector<OpenStore> stores;
    std::vector<StoreFailure> failures;
    HRESULT hr = OpenProfileStores(profile, &stores, &failures);
    if (FAILED(hr)) return FailProfile(profile, hr);
    ReportStoreFailures(failures);
    if (command == "folders") return Folders(stores);
    if (command == "mkfolder") return MakeFolderAt(stores, args);
    if (command == "rnfolder" || command == "mvfolder" || command == "cpfolder" ||
        command == "rmfolder")
        return ChangeFolder(stores, args);
    if (command == "items") return Items(stores, args);
    if (command == "show") return Show(stores, args);
    if (command == "put") return Put(stores, args);
    if (command == "set") return Set(stores, args);
    if (command == "rm") return Remove(stores, args);
    if (command == "mv") return Move(stores, args);
    if (command == "watch") return WatchCommand(stores, profile, args);
    // Only export and import remain, and their syntax requires two arguments, so a[1] exists. The
    // file name in a[1] decides between iCalendar and Outlook item handling.
    const std::vector<std::string>& a = args.arguments;
    if (IsCalendarFile(a[1]))
        return command == "export" ? ExportCalendar(stores, a[0], a[1])
                                   : ImportCalendar(stores, a[0], a[1]);
    return command == "export" ? ExportMessage(stores, profile, a[0], a[1])
                               : ImportMessage(stores, profile, a[0], a[1]);
}

}  // namespace

// ParseArgs returns -1 to go on, 0 after printing help, and 2 for bad arguments. Commands that
// need no open stores are handled before StoreCommand. The "profile " prefix catches all four
// profile commands.
int main(int argc, char** argv) {
    Args args;
    int exit = ParseArgs(argc, argv, kUsage, &args);
    if (exit >= 0) return exit;
    std::string command = args.syntax->command;
    if (command.rfind("profile ", 0) == 0) return ProfileCommand(args);
    if (command == "add") return AddStore(args);
    if (command == "remove") return RemoveStore(args);
    if (command == "sync") return SyncCommand(args);
    if (command == "demo") return RunDemo();
    if (command == "dump") return DumpMessageFile(args.arguments[0]);
    return StoreCommand(args);
}
