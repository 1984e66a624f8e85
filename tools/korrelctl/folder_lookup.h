// Folders named on korrelctl's command line: Outlook's path text "\\Store name\Folder\Sub"
// (below the top of the store's information store), looked up in the MAPI session of the
// library's session.
#pragma once

#include <string>
#include <vector>

#include "mapi/mapiinterfaces.h"

namespace korrelctl {

struct FolderLocation {
    std::string entryId;  // upper-case hex
    std::string storeId;  // upper-case hex
};

// The folder at `path`; on failure `problem` says in words what was not found.
com::HRESULT FindFolderByPath(mapi::IMAPISession* session, const std::string& path,
                              FolderLocation* location, std::string* problem);

// The path of every folder below the top of each store's information store, parents first.
com::HRESULT AllFolderPaths(mapi::IMAPISession* session, std::vector<std::string>* paths,
                            std::string* problem);

}  // namespace korrelctl
