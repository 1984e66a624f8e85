// store: profiles, stores, folders and items of the message-store service.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "mapi/entryid.h"
#include "mapi/session.h"
#include "property_names.h"
#include "store_model.h"
#include "win/root.h"

using namespace storetool;

namespace {

constexpr const char* kUsage =
    R"(store: profiles, stores, folders and items of the message-store service.

  store profile create NAME | list | default [NAME]
  store add [--profile P] --kind 3|5|0 --name "Mailbox - Ann" FILE
                                   add a store (created when FILE does not exist) to a profile
  store folders [--profile P]      the folder tree of every store of the profile
  store mkfolder PATH [--class IPF.Appointment]
  store items FOLDER [--json]      the items of a folder
  store show ITEM [--json]         every property of an item (named ones by set and id/name)
  store put FOLDER --subject S --start T --end T [--location L] [--label N] [--set TAG=VALUE]...
                                   create an appointment; prints its entry identifier
  store set ITEM [--subject S] [--set TAG=VALUE]...
  store rm ITEM
  store watch FOLDER [--count N]   print the folder's changes as they happen, one line each
                                   (until interrupted, or after N)
  store watch --store S [--count N]
                                   the same for every folder and item of store S (by name):
                                   created, deleted, modified, moved, copied
  store export ITEM FILE.msg       write an item as an Outlook item file
  store import FOLDER FILE.msg     add the message of an Outlook item file to a folder;
                                   prints its entry identifier
  store dump FILE.msg              every property of an Outlook item file, its recipients,
                                   attachments and embedded messages (well-known and named
                                   properties by name)
  store demo                       a default profile "Outlook" with three mailboxes, public
                                   folders and a personal store, each calendar filled

FOLDER and PATH are Outlook paths: "\\Mailbox - Ann\Calendar\Team". ITEM is an entry
identifier in hex. Times are local: "2026-12-14 09:00". TAG=VALUE sets a property by tag
(hex, with its type): 0x0037001F=Subject. --profile defaults to the default profile.
Exit code 0 on success, 1 on a failure (with a message), 2 for bad arguments.
)";

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // --name value
    std::vector<std::string> sets;               // every --set
    bool json = false;
};

bool Parse(int argc, char** argv, Args* args) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json") {
            args->json = true;
        } else if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) return false;
            if (arg == "--set")
                args->sets.push_back(argv[++i]);
            else
                args->options[arg.substr(2)] = argv[++i];
        } else {
            args->positional.push_back(arg);
        }
    }
    return true;
}

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string Text(const std::vector<Property>& properties, ULONG tag) {
    const Property* p = FindProperty(properties, tag);
    return p ? ValueText(*p) : "";
}

int Profile(const Args& args) {
    const auto& p = args.positional;
    if (p.size() >= 3 && p[1] == "create") {
        HRESULT hr = CreateProfile(p[2]);
        return FAILED(hr) ? Fail("profile " + p[2], hr) : 0;
    }
    if (p.size() == 2 && p[1] == "list") {
        std::vector<std::string> names;
        HRESULT hr = ListProfiles(&names);
        if (FAILED(hr)) return Fail("profiles", hr);
        std::string current;
        GetDefaultProfile(&current);
        for (const std::string& name : names)
            std::printf("%s%s\n", name.c_str(), name == current ? " (default)" : "");
        return 0;
    }
    if (p.size() >= 2 && p[1] == "default") {
        std::string name;
        HRESULT hr = p.size() == 3 ? SetDefaultProfile(p[2]) : GetDefaultProfile(&name);
        if (FAILED(hr)) return Fail("default profile", hr);
        if (p.size() == 2) std::printf("%s\n", name.c_str());
        return 0;
    }
    return Usage();
}

int Add(const Args& args) {
    auto kind = args.options.find("kind");
    auto name = args.options.find("name");
    if (args.positional.size() != 2 || kind == args.options.end() || name == args.options.end())
        return Usage();
    std::string profile = args.options.count("profile") ? args.options.at("profile") : "";
    if (profile.empty() && FAILED(GetDefaultProfile(&profile)))
        return Fail("default profile", MAPI_E_NOT_FOUND);
    const std::string& file = args.positional[1];
    StoreRef ref{file, name->second,
                 static_cast<LONG>(std::strtol(kind->second.c_str(), nullptr, 10))};
    std::shared_ptr<StoreFile> existing;
    HRESULT hr = StoreFile::Open(file, &existing);
    if (hr == MAPI_E_NOT_FOUND) hr = CreateStore(file, Utf8ToUtf16(ref.displayName), ref.kind);
    if (FAILED(hr)) return Fail(file, hr);
    hr = AddProfileStore(profile, ref);
    return FAILED(hr) ? Fail("profile " + profile, hr) : 0;
}

void PrintTree(StoreFile& store, StoreFile::Key folder, const std::string& path) {
    std::vector<StoreFile::Key> children;
    store.SubFolders(folder, &children);
    for (StoreFile::Key child : children) {
        std::vector<Property> props;
        if (FAILED(store.FolderProperties(child, &props))) continue;
        std::string childPath = path + "\\" + Text(props, PR_DISPLAY_NAME_W);
        std::printf("%-50s %-20s %s items\n", childPath.c_str(),
                    Text(props, PR_CONTAINER_CLASS_W).c_str(),
                    Text(props, PR_CONTENT_COUNT).c_str());
        PrintTree(store, child, childPath);
    }
}

int Folders(const std::vector<OpenStore>& stores) {
    for (const OpenStore& store : stores) {
        std::printf("\\\\%s\n", store.ref.displayName.c_str());
        PrintTree(*store.file, store.file->DefaultFolderKey(DefaultFolder::kIpmSubtree),
                  "\\\\" + store.ref.displayName);
    }
    return 0;
}

int MakeFolderAt(const std::vector<OpenStore>& stores, const Args& args) {
    if (args.positional.size() != 2) return Usage();
    std::string path = args.positional[1];
    size_t cut = path.find_last_of('\\');
    if (cut == std::string::npos || cut + 1 >= path.size()) return Usage();
    const OpenStore* store = nullptr;
    StoreFile::Key parent = 0, created = 0;
    HRESULT hr = FindFolderByPath(stores, path.substr(0, cut), &store, &parent);
    if (SUCCEEDED(hr)) {
        std::string folderClass =
            args.options.count("class") ? args.options.at("class") : "IPF.Note";
        hr = store->file->CreateFolder(parent, Utf8ToUtf16(path.substr(cut + 1)),
                                       Utf8ToUtf16(folderClass), &created);
    }
    return FAILED(hr) ? Fail(path, hr) : 0;
}

int Items(const std::vector<OpenStore>& stores, const Args& args) {
    if (args.positional.size() != 2) return Usage();
    const OpenStore* store = nullptr;
    StoreFile::Key folder = 0;
    HRESULT hr = FindFolderByPath(stores, args.positional[1], &store, &folder);
    if (FAILED(hr)) return Fail(args.positional[1], hr);
    AppointmentTags tags;
    AppointmentTagsOf(*store->file, &tags);
    std::vector<std::pair<StoreFile::Key, std::vector<Property>>> messages;
    hr = store->file->FolderMessages(folder, &messages);
    if (FAILED(hr)) return Fail(args.positional[1], hr);
    if (args.json) std::printf("[");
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

int Show(const std::vector<OpenStore>& stores, const Args& args) {
    if (args.positional.size() != 2) return Usage();
    const OpenStore* store = nullptr;
    StoreFile::Key key = 0;
    std::vector<Property> props;
    HRESULT hr = FindMessage(stores, args.positional[1], &store, &key);
    if (SUCCEEDED(hr)) hr = store->file->MessageProperties(key, &props);
    if (FAILED(hr)) return Fail(args.positional[1], hr);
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

// Applies --subject, --location, --label and --set options to a property list.
bool ApplyOptions(const Args& args, const AppointmentTags& tags, std::vector<Property>* props) {
    auto put = [&](Property p) {
        for (Property& q : *props) {
            if (PROP_ID(q.tag) == PROP_ID(p.tag)) {
                q = std::move(p);
                return;
            }
        }
        props->push_back(std::move(p));
    };
    if (args.options.count("subject")) put({PR_SUBJECT_W, Utf8ToUtf16(args.options.at("subject"))});
    if (args.options.count("location"))
        put({tags.location, Utf8ToUtf16(args.options.at("location"))});
    if (args.options.count("label"))
        put({tags.label, std::int32_t{std::atoi(args.options.at("label").c_str())}});
    for (const char* name : {"start", "end"}) {
        if (!args.options.count(name)) continue;
        std::int64_t ticks = 0;
        if (!ParseLocalTime(args.options.at(name), &ticks)) return false;
        put({std::string(name) == "start" ? tags.start : tags.end, ticks});
        put({std::string(name) == "start" ? PROP_TAG(PT_SYSTIME, 0x0060)
                                          : PROP_TAG(PT_SYSTIME, 0x0061),
             ticks});
    }
    for (const std::string& assignment : args.sets) {
        Property p;
        if (!ParseAssignment(assignment, &p)) return false;
        put(std::move(p));
    }
    return true;
}

int Put(const std::vector<OpenStore>& stores, const Args& args) {
    if (args.positional.size() != 2 || !args.options.count("subject") ||
        !args.options.count("start") || !args.options.count("end"))
        return Usage();
    const OpenStore* store = nullptr;
    StoreFile::Key folder = 0, key = 0;
    HRESULT hr = FindFolderByPath(stores, args.positional[1], &store, &folder);
    if (FAILED(hr)) return Fail(args.positional[1], hr);
    AppointmentTags tags;
    hr = AppointmentTagsOf(*store->file, &tags);
    std::vector<Property> props = {{PR_MESSAGE_CLASS_W, std::u16string(u"IPM.Appointment")},
                                   {PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ}},
                                   {tags.busyStatus, std::int32_t{2}},
                                   {tags.allDay, false},
                                   {tags.reminderSet, false}};
    if (SUCCEEDED(hr) && !ApplyOptions(args, tags, &props)) return Usage();
    if (SUCCEEDED(hr)) hr = store->file->SaveMessage(folder, props, &key);
    if (FAILED(hr)) return Fail(args.positional[1], hr);
    Binary id = store->file->EntryIdOf(ObjectKind::kMessage, key);
    std::printf("%s\n", HexFromBin(id.data(), id.size()).c_str());
    return 0;
}

int Set(const std::vector<OpenStore>& stores, const Args& args) {
    if (args.positional.size() != 2) return Usage();
    const OpenStore* store = nullptr;
    StoreFile::Key key = 0, folder = 0;
    std::vector<Property> props;
    AppointmentTags tags;
    HRESULT hr = FindMessage(stores, args.positional[1], &store, &key);
    if (SUCCEEDED(hr)) hr = store->file->MessageProperties(key, &props);
    if (SUCCEEDED(hr)) hr = store->file->MessageFolder(key, &folder);
    if (SUCCEEDED(hr)) hr = AppointmentTagsOf(*store->file, &tags);
    if (FAILED(hr)) return Fail(args.positional[1], hr);
    if (!ApplyOptions(args, tags, &props)) return Usage();
    hr = store->file->SaveMessage(folder, props, &key);
    return FAILED(hr) ? Fail(args.positional[1], hr) : 0;
}

int Remove(const std::vector<OpenStore>& stores, const Args& args) {
    if (args.positional.size() != 2) return Usage();
    const OpenStore* store = nullptr;
    StoreFile::Key key = 0;
    HRESULT hr = FindMessage(stores, args.positional[1], &store, &key);
    if (SUCCEEDED(hr)) hr = store->file->DeleteMessage(key);
    return FAILED(hr) ? Fail(args.positional[1], hr) : 0;
}

}  // namespace

int RunDemo();         // store_demo.cpp
namespace storetool {  // store_msg.cpp
int DumpMessageFile(const std::string& path);
int ExportMessage(const std::vector<OpenStore>& stores, const std::string& profile,
                  const std::string& item, const std::string& path);
int ImportMessage(const std::vector<OpenStore>& stores, const std::string& profile,
                  const std::string& folderPath, const std::string& path);
}  // namespace storetool
int Watch(const std::vector<OpenStore>& stores, const std::string& profile, const std::string& path,
          bool wholeStore, long count);  // store_watch.cpp

int main(int argc, char** argv) {
    Args args;
    if (argc < 2 || !Parse(argc, argv, &args) || args.positional.empty()) {
        if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        return Usage();
    }
    const std::string& command = args.positional[0];
    if (command == "profile") return Profile(args);
    if (command == "add") return Add(args);
    if (command == "demo") return RunDemo();
    if (command == "dump")
        return args.positional.size() == 2 ? DumpMessageFile(args.positional[1]) : Usage();
    std::vector<OpenStore> stores;
    std::string profile = args.options.count("profile") ? args.options.at("profile") : "";
    HRESULT hr = OpenProfileStores(profile, &stores);
    if (FAILED(hr)) return Fail(profile.empty() ? "default profile" : "profile " + profile, hr);
    if (command == "folders") return Folders(stores);
    if (command == "mkfolder") return MakeFolderAt(stores, args);
    if (command == "items") return Items(stores, args);
    if (command == "show") return Show(stores, args);
    if (command == "put") return Put(stores, args);
    if (command == "set") return Set(stores, args);
    if (command == "rm") return Remove(stores, args);
    if (command == "export" || command == "import") {
        if (args.positional.size() != 3) return Usage();
        return command == "export"
                   ? ExportMessage(stores, profile, args.positional[1], args.positional[2])
                   : ImportMessage(stores, profile, args.positional[1], args.positional[2]);
    }
    if (command == "watch") {
        bool wholeStore = args.options.count("store") != 0;
        if (args.positional.size() != (wholeStore ? 1u : 2u)) return Usage();
        long count = args.options.count("count")
                         ? std::strtol(args.options.at("count").c_str(), nullptr, 10)
                         : 0;
        if (count < 0) return Usage();
        return Watch(stores, profile, wholeStore ? args.options.at("store") : args.positional[1],
                     wholeStore, count);
    }
    return Usage();
}
