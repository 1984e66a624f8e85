// korrelctl's administration commands: each runs in one logged-on session, so a command
// that acts on a folder registers it first.
//   folders add|list|find|remove|send FOLDER...
//   packages list|add|remove|lock|unlock|show
//   item import|get|delete|send|submit
//   lock|unlock|locked ENTRYID STOREID
#pragma once

#include <string>
#include <vector>

#include "korrel/dispatch_tables.h"

namespace korrelctl {

struct AdminOptions {
    bool json = false;
    std::string id;       // --id: a folder's or item's ID
    std::string to;       // --to: recipients of folders send
    std::string entry;    // --entry: an EntryID (hex)
    std::string store;    // --store: a StoreID (hex)
    bool keep = false;    // --keep: lock without AutoUnlock
    std::string file;     // --file: a .msg file (item submit)
    bool remove = false;  // --delete: item submit deletes the item's message
    std::string folder;   // --folder: receive's local copy of the shared folder (a path)
};

// A registered folder as listings show it.
struct FolderRow {
    std::string id, entryId, storeId, path;
};

// What a package file holds: folder descriptions and items (the items' storages name the
// shared folder each belongs to).
struct PackageContents {
    struct Folder {
        std::string element, id, info;
    };
    struct Item {
        std::string element, id, folderId, subject;
        korrel3::kr_Action action = korrel3::kr_ac_NoAction;
    };
    std::vector<Folder> folders;
    std::vector<Item> items;
};

// Reads a package file with the library's own classes; a failure (with `problem` in words)
// when it does not open as one.
com::HRESULT ReadPackage(const std::string& path, PackageContents* contents, std::string* problem);

// Registers the folders named on the command line (paths, or --entry with --store), the
// first under --id when given; prints why when one cannot be (returns the exit code).
int RegisterNamed(korrel3::ISession2* session, const std::vector<std::string>& paths,
                  const AdminOptions& options, std::vector<com::ComPtr<korrel3::IFolder>>* folders,
                  std::vector<FolderRow>* rows);

// Exit codes: 0 done, 1 a failure (the message says what failed), 2 bad arguments.
int RunAdminCommand(korrel3::ISession2* session, const std::string& command,
                    const std::vector<std::string>& args, const AdminOptions& options);
bool IsAdminCommand(const std::string& command);

// "korrelctl: WHAT: what the code means (0x...)" on stderr; returns 1.
int Fail(const std::string& what, com::HRESULT hr);
// "korrelctl: MESSAGE" on stderr; returns 2.
int BadArguments(const std::string& message);
// Prints "korrelctl: MESSAGE" (something that failed, not a mistake in the arguments) and
// returns the failure exit code, 1.
int Failure(const std::string& message);

}  // namespace korrelctl
