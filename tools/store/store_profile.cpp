// store profile ... / add / remove: profiles and the stores they list.
#include <cstdio>
#include <filesystem>

#include "com/bstr.h"
#include "mapi/session.h"
#include "store_commands.h"

namespace storetool {

namespace {

// Implements the profile subcommands and the adding and removing of stores in a profile.
// ProfileCommand dispatches on the parsed command text to create, list or delete a profile, and
// otherwise reads or sets the default one. AddStore and RemoveStore first resolve the profile with
// ProfileToUse and read its store list with ProfileStores. They then match store names against
// that list without regard to case before changing the profile.
int CreateProfileCommand(const std::string& name) {
    HRESULT hr = CreateProfile(name);
    // CreateProfile's MAPI_E_INVALID_PARAMETER is taken to mean a bad name and is explained with
    // the naming rule instead of the generic failure text.
    if (hr == MAPI_E_INVALID_PARAMETER) {
        std::fprintf(stderr,
                     "store: profile \"%s\": a profile name is 1 to 64 characters "
                     "without \"\\\"\n",
                     name.c_str());
        return 1;
    }
    if (FAILED(hr)) return Fail("profile \"" + name + "\"", hr);
    // Success prints a line only when the new profile is now the default; otherwise creation is
    // silent.
    std::string current;
    if (SUCCEEDED(GetDefaultProfile(&current)) && current == name)
        std::printf("Profile \"%s\" created; it is the default profile.\n", name.c_str());
    return 0;
}

int ListProfilesCommand() {
    std::vector<std::string> names;
    HRESULT hr = ListProfiles(&names);
    if (FAILED(hr)) return Fail("the profiles", hr);
    std::string current;
    // If the lookup fails, `current` stays empty, so no listed name is marked as the default.
    GetDefaultProfile(&current);
    for (const std::string& name : names)
        std::printf("%s%s\n", name.c_str(), name == current ? " (default)" : "");
    return 0;
}

int DeleteProfileCommand(const std::string& name) {
    std::string current;
    // Whether the profile was the default has to be read before deleting, because afterwards that
    // can no longer be checked.
    bool wasDefault = SUCCEEDED(GetDefaultProfile(&current)) && current == name;
    HRESULT hr = DeleteProfile(name);
    if (FAILED(hr)) return Fail("profile \"" + name + "\"", hr);
    std::printf("Profile \"%s\" deleted; its store files stay.\n", name.c_str());
    if (wasDefault)
        std::printf(
            "There is no default profile now: choose one with \"store profile default "
            "NAME\".\n");
    return 0;
}

// Why a store cannot be added under `name` to `stores` (a profile's), or "".
std::string RefuseStoreName(const std::string& name, const std::vector<StoreRef>& stores,
                            const std::string& profile) {
    if (name.empty()) return "--name: a store needs a name";
    if (name.find('\\') != std::string::npos)
        return "--name " + name + ": a store name cannot hold \"\\\" (it starts folder paths)";
    // Names compare without case, so "Mail" is refused when "mail" exists. RemoveStore and
    // SyncCommand look stores up the same way.
    for (const StoreRef& store : stores)
        if (SameNameNoCase(store.displayName, name))
            return "--name " + name + ": profile \"" + profile + "\" has a store of that name";
    return "";
}

}  // namespace

// Any command other than create, list and delete is the default-profile command: with no argument
// it prints the default, and with one it sets it.
int ProfileCommand(const Args& args) {
    std::string command = args.syntax->command;
    if (command == "profile create") return CreateProfileCommand(args.arguments[0]);
    if (command == "profile list") return ListProfilesCommand();
    if (command == "profile delete") return DeleteProfileCommand(args.arguments[0]);
    std::string name;
    HRESULT hr =
        args.arguments.empty() ? GetDefaultProfile(&name) : SetDefaultProfile(args.arguments[0]);
    // When reading the default fails, FailProfile gets an empty name, so its message covers the
    // case of having no default profile.
    if (FAILED(hr)) return FailProfile(args.arguments.empty() ? "" : args.arguments[0], hr);
    if (args.arguments.empty()) std::printf("%s\n", name.c_str());
    return 0;
}

int AddStore(const Args& args) {
    long long kind = 0;
    std::string kindText = args.Option("kind");
    // A --kind such as 4 passes ParseWhole with bounds 0 and 5 but is refused by the second test.
    // Only 0, 3 and 5 get through.
    if (!ParseWhole(kindText, 0, 5, &kind) || (kind != 0 && kind != 3 && kind != 5))
        return ArgumentError(args, "--kind " + kindText +
                                       ": a store kind is 3 (mailbox), 5 (public folders) or 0 "
                                       "(personal store)");
    std::string profile;
    // A failure to find the profile and a failure to read its stores are both reported against the
    // --profile option as given.
    HRESULT hr = ProfileToUse(args.Option("profile"), &profile);
    std::vector<StoreRef> stores;
    if (SUCCEEDED(hr)) hr = ProfileStores(profile, &stores);
    if (FAILED(hr)) return FailProfile(args.Option("profile"), hr);
    std::string name = args.Option("name");
    std::string refused = RefuseStoreName(name, stores, profile);
    if (!refused.empty()) return ArgumentError(args, refused);
    // Calendar-server stores branch off here, after the name check and before any local file
    // handling.
    if (args.Has("caldav")) return AddCaldavStore(args, profile, name, static_cast<LONG>(kind));
    // The profile keeps the absolute path: the store is found from any working folder.
    std::error_code error;
    // lexically_normal removes "." and ".." parts, so the same file given two ways compares equal
    // in the loop below. Symbolic links are not resolved.
    std::string file = std::filesystem::absolute(args.arguments[0], error).lexically_normal();
    for (const StoreRef& store : stores)
        if (store.path == file)
            return ArgumentError(args, file + ": profile \"" + profile +
                                           "\" has this file already, as \"" + store.displayName +
                                           "\"");
    std::shared_ptr<StoreFile> existing;
    // An existing store file is used as it is. Only MAPI_E_NOT_FOUND leads to creating one with
    // the given name and kind, and any other open failure stops before the profile changes.
    hr = StoreFile::Open(file, &existing);
    if (hr == MAPI_E_NOT_FOUND) hr = CreateStore(file, Utf8ToUtf16(name), static_cast<LONG>(kind));
    if (FAILED(hr)) return Fail(file, hr);
    // The profile is changed last, so a failed open or create leaves it as it was.
    hr = AddProfileStore(profile, {file, name, static_cast<LONG>(kind)});
    return FAILED(hr) ? Fail("profile \"" + profile + "\"", hr) : 0;
}

int RemoveStore(const Args& args) {
    std::string profile;
    HRESULT hr = ProfileToUse(args.Option("profile"), &profile);
    std::vector<StoreRef> stores;
    if (SUCCEEDED(hr)) hr = ProfileStores(profile, &stores);
    if (FAILED(hr)) return FailProfile(args.Option("profile"), hr);
    const std::string& name = args.arguments[0];
    // The first store whose name matches without case is removed, under the display name the
    // profile records rather than the spelling typed.
    for (const StoreRef& store : stores) {
        if (!SameNameNoCase(store.displayName, name)) continue;
        hr = RemoveProfileStore(profile, store.displayName);
        if (FAILED(hr)) return Fail("profile \"" + profile + "\"", hr);
        std::printf("Store \"%s\" left profile \"%s\"; its file %s stays.\n",
                    store.displayName.c_str(), profile.c_str(), store.path.c_str());
        return 0;
    }
    std::fprintf(stderr, "store: profile \"%s\" has no store named \"%s\"\n", profile.c_str(),
                 name.c_str());
    return 1;
}

}  // namespace storetool
