// The receive stamp: every message a receive job creates carries the item's ID in a named
// property of the library's own property set. A job killed after it saved a new message but
// before it recorded the message in tblItem leaves such a stamped message behind; when the
// job runs again it finds the message by its stamp and overwrites it instead of creating a
// second one.
//
// Threads: one index per item pass of a receive job, used by that job's thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mapi/mapiinterfaces.h"

namespace korrel {

using mapi::HRESULT;

// {A3D8F1C2-7E54-4B19-9C6D-2F08E5B7D431}, name "ItemID", a Unicode string.
HRESULT ReceiveStampTag(mapi::IMAPIProp* object, mapi::ULONG* tag);
HRESULT StampReceivedMessage(mapi::IMessage* message, const std::u16string& id);

// The stamped messages of the folders written in one pass, each folder's read once.
class ReceiveStamps {
  public:
    // S_OK and the message's entry identifier when `folder` holds a message stamped with
    // `id`, S_FALSE when none does. `folderKey` names the folder (its entry identifier).
    HRESULT Find(mapi::IMAPIFolder* folder, const std::string& folderKey, const std::u16string& id,
                 std::vector<mapi::BYTE>* entryId);

  private:
    using Stamped = std::map<std::u16string, std::vector<mapi::BYTE>>;
    HRESULT Read(mapi::IMAPIFolder* folder, Stamped* stamped);
    std::map<std::string, Stamped> folders_;
};

}  // namespace korrel
