// Items as automation objects (what NameSpace.GetItemFromID returns): EntryID, Subject,
// MessageClass, MeetingStatus (read and written in the store), Recipients (Count, Item with
// Name and Address, Add(name or address), saved at once), Send (a meeting's invitation,
// update or cancellation), Display([Modal]) and Close(SaveMode) on desk's appointment
// editor, and the events of ItemEvents: Write(Cancel) once the editor has saved the item,
// Close(Cancel) when its editor is about to close (a sink that sets Cancel keeps the editor
// open). Events come from whichever editor shows the item, also one the user opened.
//
// User-interface thread only, as the rest of the object model.
#pragma once

#include "dispatch_object.h"

namespace desk {

class DeskApp;
struct FolderInfo;

inline constexpr com::IID DIID_ItemEvents = com::MakeGuid("0006303A-0000-0000-C000-000000000046");
inline constexpr com::DISPID kItemWriteId = 0xF002;
inline constexpr com::DISPID kItemCloseId = 0xF004;

// Outlook's OlInspectorClose values, the argument of Close.
enum class SaveMode { kSave = 0, kDiscard = 1, kPromptForSave = 2 };

// The object of the stored item `entryId` of `folder`.
com::ComPtr<DispatchObject> MakeItem(DeskApp& app, const FolderInfo& folder, const QByteArray& entryId);

}  // namespace desk
