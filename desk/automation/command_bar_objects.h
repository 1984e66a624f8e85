// The command bars of an explorer as automation objects: CommandBars (Item("Menu Bar")),
// CommandBar (Name, Controls, FindControl), CommandBarControls (Count, Item, Add) and the
// controls (Caption, Tag, Enabled, Visible, BeginGroup, Type, Id, Controls, Delete, Execute;
// event Click(ctrl, cancelDefault)). They work on the explorer's CommandBar model, which
// redraws the menu bar on every change.
//
// User-interface thread only. A control object checks on every call that its control is
// still in the bar (controls are deleted by the model, by clients, or with their window).
#pragma once

#include <QPointer>
#include <map>
#include <memory>

#include "dispatch_object.h"

namespace desk {

class CommandBarControl;
class ExplorerWindow;

inline constexpr com::IID DIID_CommandBarButtonEvents =
    com::MakeGuid("000C0351-0000-0000-C000-000000000046");
inline constexpr com::DISPID kClickId = 1;

// The one object of each control while it lives, so every caller gets the same one (the
// control's Click handler holds it and forgets it with the control). The object model owns it.
using ControlObjects = std::map<const CommandBarControl*, DispatchObject*>;

// The CommandBars collection of `explorer`.
com::ComPtr<DispatchObject> MakeCommandBars(QPointer<ExplorerWindow> explorer,
                                            std::shared_ptr<ControlObjects> objects);

}  // namespace desk
