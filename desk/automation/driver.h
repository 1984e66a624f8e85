// Desk.Driver: an automation class for tests and scripts, served by desk beside
// Outlook.Application. Windows are numbered as `Windows` lists them (explorers oldest first,
// then editors), one a line as "<kind>: <caption>":
//
//   Windows                       the list, kinds "explorer" and "editor"
//   OpenExplorer([folder])        a new explorer (folder path "\\Store\Folder" or
//                                 "Store/Folder", or hex EntryID); gives its number
//   CloseWindow(n)                closes window n (an editor without saving)
//   SwitchFolder(n, folder)       explorer n shows the folder (path or hex EntryID)
//   ClickMenu(n, path)            clicks "Menu Bar/&Plenara/&Wizard..." of explorer n; the click
//                                 runs once the call has answered (it may open a dialog); a
//                                 popup of the bar ("Menu Bar/&Plenara") opens its menu
//   MenuText(n)                   explorer n's menu bar as indented text
//   Screenshot(n, file)           saves a picture of window n (PNG)
//   EditorSubject(n)              the subject editor n shows; assigned, it changes the field
//   SaveEditor(n)                 "Save and Close" of editor n
//
// User-interface thread only, as the rest of the object model.
#pragma once

#include "dispatch_object.h"

namespace desk {

class DeskApp;

com::ComPtr<DispatchObject> MakeDriver(DeskApp& app);

}  // namespace desk
