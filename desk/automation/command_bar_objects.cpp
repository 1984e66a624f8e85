#include "command_bar_objects.h"

#include <map>

#include "ui/explorer_window.h"

namespace desk {

using namespace com;

namespace {

bool Holds(const CommandBarControls& controls, const CommandBarControl* wanted) {
    for (int i = 1; i <= controls.Count(); ++i) {
        const CommandBarControl* control = controls.Item(i);
        if (control == wanted) return true;
        if (control->controls() && Holds(*control->controls(), wanted)) return true;
    }
    return false;
}

// Resolves a control that an object stands for; nullptr when it is gone.
CommandBarControl* Live(const QPointer<ExplorerWindow>& explorer, CommandBarControl* control) {
    if (explorer.isNull() || !Holds(explorer->menuBarModel().Controls(), control)) return nullptr;
    return control;
}

ComPtr<DispatchObject> MakeControls(QPointer<ExplorerWindow> explorer, CommandBarControl* popup);

// One object per control while it lives: its Click handler holds the object, and the map
// gives the same object to every caller.
std::map<const CommandBarControl*, DispatchObject*>& ControlObjects() {
    static std::map<const CommandBarControl*, DispatchObject*> objects;  // UI thread only
    return objects;
}

ComPtr<DispatchObject> ControlObject(QPointer<ExplorerWindow> explorer, CommandBarControl* control) {
    auto& objects = ControlObjects();
    if (auto found = objects.find(control); found != objects.end())
        return ComPtr<DispatchObject>(found->second);
    auto object = MakeObject<DispatchObject>(std::vector<IID>{DIID_CommandBarButtonEvents});
    DispatchObject* raw = object.Get();
    objects[control] = raw;
    // The control owns the handler, the handler the object: both go with the control.
    std::shared_ptr<void> forget(nullptr, [control](void*) { ControlObjects().erase(control); });
    control->AddClickHandler([object, forget](CommandBarControl&, bool& cancelDefault) {
        VARIANT_BOOL cancel = cancelDefault ? VARIANT_TRUE : VARIANT_FALSE;
        VARIANT self{}, cancelArg{};
        self.vt = VT_DISPATCH;
        self.pdispVal = object.Get();
        cancelArg.vt = VT_BYREF | VT_BOOL;
        cancelArg.pboolVal = &cancel;
        object->Fire(DIID_CommandBarButtonEvents, kClickId, {self, cancelArg});
        cancelDefault = cancel != VARIANT_FALSE;
    });
    auto text = [explorer, control](QString (*read)(const CommandBarControl&)) {
        return [explorer, control, read](Arguments&, VARIANT* r) -> HRESULT {
            CommandBarControl* c = Live(explorer, control);
            return c ? ReturnText(read(*c), r) : RPC_E_DISCONNECTED;
        };
    };
    auto flag = [explorer, control](bool (*read)(const CommandBarControl&)) {
        return [explorer, control, read](Arguments&, VARIANT* r) -> HRESULT {
            CommandBarControl* c = Live(explorer, control);
            return c ? ReturnBool(read(*c), r) : RPC_E_DISCONNECTED;
        };
    };
    auto put = [explorer, control](void (*write)(CommandBarControl&, const Arguments&)) {
        return [explorer, control, write](Arguments& args, VARIANT*) -> HRESULT {
            CommandBarControl* c = Live(explorer, control);
            if (c == nullptr) return RPC_E_DISCONNECTED;
            if (args.empty()) return DISP_E_PARAMNOTFOUND;
            write(*c, args);
            return S_OK;
        };
    };
    object->Get("Caption", text([](const CommandBarControl& c) { return c.caption(); }))
        .Put("Caption", put([](CommandBarControl& c, const Arguments& a) {
            c.setCaption(TextArgument(a, a.size() - 1));
        }))
        .Get("Tag", text([](const CommandBarControl& c) { return c.tag(); }))
        .Put("Tag", put([](CommandBarControl& c, const Arguments& a) { c.setTag(TextArgument(a, a.size() - 1)); }))
        .Get("Parameter", text([](const CommandBarControl& c) { return c.parameter(); }))
        .Get("Enabled", flag([](const CommandBarControl& c) { return c.enabled(); }))
        .Put("Enabled", put([](CommandBarControl& c, const Arguments& a) {
            c.setEnabled(BoolArgument(a, a.size() - 1));
        }))
        .Get("Visible", flag([](const CommandBarControl& c) { return c.visible(); }))
        .Put("Visible", put([](CommandBarControl& c, const Arguments& a) {
            c.setVisible(BoolArgument(a, a.size() - 1));
        }))
        .Get("BeginGroup", flag([](const CommandBarControl& c) { return c.beginGroup(); }))
        .Put("BeginGroup", put([](CommandBarControl& c, const Arguments& a) {
            c.setBeginGroup(BoolArgument(a, a.size() - 1));
        }))
        .Get("Temporary", flag([](const CommandBarControl& c) { return c.temporary(); }))
        .Get("Type", [explorer, control](Arguments&, VARIANT* r) -> HRESULT {
            CommandBarControl* c = Live(explorer, control);
            return c ? ReturnLong(static_cast<LONG>(c->type()), r) : RPC_E_DISCONNECTED;
        })
        .Get("Id", [explorer, control](Arguments&, VARIANT* r) -> HRESULT {
            CommandBarControl* c = Live(explorer, control);
            return c ? ReturnLong(c->id(), r) : RPC_E_DISCONNECTED;
        })
        .Get("Controls", [explorer, control](Arguments&, VARIANT* r) -> HRESULT {
            CommandBarControl* c = Live(explorer, control);
            if (c == nullptr) return RPC_E_DISCONNECTED;
            if (c->controls() == nullptr) return DISP_E_MEMBERNOTFOUND;  // a button
            return ReturnObject(MakeControls(explorer, c).Get(), r);
        })
        .Method("Execute", [explorer, control](Arguments&, VARIANT*) -> HRESULT {
            CommandBarControl* c = Live(explorer, control);
            if (c == nullptr) return RPC_E_DISCONNECTED;
            c->Click();
            return S_OK;
        })
        .Method("Delete", [explorer, control](Arguments&, VARIANT*) -> HRESULT {
            CommandBarControl* c = Live(explorer, control);
            if (c == nullptr) return RPC_E_DISCONNECTED;
            c->Delete();
            return S_OK;
        });
    return object;
}

CommandBarControls* ControlsOf(const QPointer<ExplorerWindow>& explorer, CommandBarControl* popup) {
    if (explorer.isNull()) return nullptr;
    if (popup == nullptr) return &explorer->menuBarModel().Controls();
    CommandBarControl* live = Live(explorer, popup);
    return live ? live->controls() : nullptr;
}

// The controls of the menu bar (`popup` null) or of a popup.
ComPtr<DispatchObject> MakeControls(QPointer<ExplorerWindow> explorer, CommandBarControl* popup) {
    auto object = MakeObject<DispatchObject>();
    object->Get("Count", [explorer, popup](Arguments&, VARIANT* r) -> HRESULT {
              CommandBarControls* controls = ControlsOf(explorer, popup);
              return controls ? ReturnLong(controls->Count(), r) : RPC_E_DISCONNECTED;
          })
        .Method("Item", [explorer, popup](Arguments& args, VARIANT* r) -> HRESULT {
            CommandBarControls* controls = ControlsOf(explorer, popup);
            if (controls == nullptr) return RPC_E_DISCONNECTED;
            CommandBarControl* found = nullptr;
            if (!IsMissing(args, 0) && args[0].type() == VT_BSTR) {
                QString caption = TextArgument(args, 0);
                for (int i = 1; i <= controls->Count() && !found; ++i)
                    if (QString(controls->Item(i)->caption()).remove('&').compare(
                            QString(caption).remove('&'), Qt::CaseInsensitive) == 0)
                        found = controls->Item(i);
            } else {
                found = controls->Item(LongArgument(args, 0));
            }
            if (found == nullptr) return DISP_E_BADINDEX;
            return ReturnObject(ControlObject(explorer, found).Get(), r);
        })
        .Method("Add", [explorer, popup](Arguments& args, VARIANT* r) -> HRESULT {
            CommandBarControls* controls = ControlsOf(explorer, popup);
            if (controls == nullptr) return RPC_E_DISCONNECTED;
            LONG type = LongArgument(args, 0, static_cast<LONG>(ControlType::kButton));
            if (type != static_cast<LONG>(ControlType::kButton) &&
                type != static_cast<LONG>(ControlType::kPopup))
                return E_INVALIDARG;
            LONG before = LongArgument(args, 3);
            if (before < 0 || before > controls->Count() + 1) return DISP_E_BADINDEX;
            CommandBarControl& added =
                controls->Add(static_cast<ControlType>(type), LongArgument(args, 1, 1),
                              TextArgument(args, 2), before, BoolArgument(args, 4));
            return ReturnObject(ControlObject(explorer, &added).Get(), r);
        });
    return object;
}

ComPtr<DispatchObject> MakeMenuBar(QPointer<ExplorerWindow> explorer) {
    auto bar = MakeObject<DispatchObject>();
    bar->Get("Name", [](Arguments&, VARIANT* r) { return ReturnText(QStringLiteral("Menu Bar"), r); })
        .Get("Controls", [explorer](Arguments&, VARIANT* r) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            return ReturnObject(MakeControls(explorer, nullptr).Get(), r);
        })
        .Method("FindControl", [explorer](Arguments& args, VARIANT* r) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            CommandBarControl* found = explorer->menuBarModel().FindControl(
                LongArgument(args, 0), LongArgument(args, 1), TextArgument(args, 2),
                BoolArgument(args, 3), BoolArgument(args, 4));
            return ReturnObject(found ? ControlObject(explorer, found).Get() : nullptr, r);
        });
    return bar;
}

}  // namespace

ComPtr<DispatchObject> MakeCommandBars(QPointer<ExplorerWindow> explorer) {
    auto bars = MakeObject<DispatchObject>();
    bars->Get("Count", [](Arguments&, VARIANT* r) { return ReturnLong(1, r); })
        .Method("Item", [explorer](Arguments& args, VARIANT* r) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            bool byName = !IsMissing(args, 0) && args[0].type() == VT_BSTR;
            if (byName ? TextArgument(args, 0).compare(QStringLiteral("Menu Bar"), Qt::CaseInsensitive) != 0
                       : LongArgument(args, 0) != 1)
                return E_INVALIDARG;
            return ReturnObject(MakeMenuBar(explorer).Get(), r);
        })
        .Get("ActiveMenuBar", [explorer](Arguments&, VARIANT* r) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            return ReturnObject(MakeMenuBar(explorer).Get(), r);
        });
    return bars;
}

}  // namespace desk
