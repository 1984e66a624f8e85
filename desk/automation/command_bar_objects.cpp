/*
 * Exposes the explorer's menu bar model to automation clients as a chain of DispatchObjects:
 * MakeCommandBars yields a one-item collection, its bar hands out control collections, and those
 * hand out control objects. Collection and bar objects are built anew on each request. Each
 * control gets a single object, kept in the shared ControlObjects map until the control's click
 * handler is destroyed. Objects hold the control pointer and a QPointer to the explorer, and every
 * member looks the control up again through Live, so a call on a deleted control or closed window
 * returns RPC_E_DISCONNECTED.
 */
#include "command_bar_objects.h"

#include "ui/explorer_window.h"

namespace desk {

using namespace com;

namespace {

// Searches the controls and, depth first, every popup's child controls for the exact pointer, with
// items numbered from 1. `wanted` is only compared, never dereferenced, so it may point at a
// control that no longer exists.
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
    // A null QPointer means the explorer window was destroyed; otherwise the pointer is handed
    // back only while it is still somewhere in that window's menu bar.
    if (explorer.isNull() || !Holds(explorer->menuBarModel().Controls(), control)) return nullptr;
    return control;
}

using Objects = std::shared_ptr<ControlObjects>;

// Declared ahead because ControlObject and MakeControls call each other: a popup's Controls getter
// makes a collection, whose Item and Add make control objects.
ComPtr<DispatchObject> MakeControls(QPointer<ExplorerWindow> explorer, CommandBarControl* popup,
                                    const Objects& objects);

ComPtr<DispatchObject> ControlObject(QPointer<ExplorerWindow> explorer, CommandBarControl* control,
                                     const Objects& objects) {
    // The cached object is returned with a new reference, so repeated lookups give clients the
    // same object, and sinks advised on it receive the Click events fired by the handler below.
    if (auto found = objects->find(control); found != objects->end())
        return ComPtr<DispatchObject>(found->second);
    // The map stores a raw pointer; the reference that keeps the object alive is the one captured
    // by the click handler.
    auto object = MakeObject<DispatchObject>(std::vector<IID>{DIID_CommandBarButtonEvents});
    (*objects)[control] = object.Get();
    // The control owns the handler, the handler the object: both go with the control, which
    // may outlive the object model (then there is no map to forget it in).
    std::weak_ptr<ControlObjects> map = objects;
    // `forget` owns nothing. Its deleter runs when the last copy, held by the click handler, is
    // destroyed, and it removes the entry only while the map still exists, since the weak_ptr
    // fails to lock once the object model is gone.
    std::shared_ptr<void> forget(nullptr, [control, map](void*) {
        if (auto live = map.lock()) live->erase(control);
    });
    control->AddClickHandler([object, forget](CommandBarControl&, bool& cancelDefault) {
        // The sink gets the control's object first and cancelDefault as a by-reference
        // VARIANT_BOOL; whatever it leaves there is written back, so a sink that sets it to true
        // cancels the default action.
        VARIANT_BOOL cancel = cancelDefault ? VARIANT_TRUE : VARIANT_FALSE;
        VARIANT self{}, cancelArg{};
        self.vt = VT_DISPATCH;
        self.pdispVal = object.Get();
        cancelArg.vt = VT_BYREF | VT_BOOL;
        cancelArg.pboolVal = &cancel;
        object->Fire(DIID_CommandBarButtonEvents, kClickId, {self, cancelArg});
        cancelDefault = cancel != VARIANT_FALSE;
    });
    // Getter factories: each returned member resolves the control again through Live on every
    // call, so a control deleted by the model, a client or its window gives RPC_E_DISCONNECTED
    // instead of being read.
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
    // Setters take the value from the last argument, where DispatchObject puts a property put's
    // value; an empty argument list gives DISP_E_PARAMNOTFOUND.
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
        .Get("Controls", [explorer, control, objects](Arguments&, VARIANT* r) -> HRESULT {
            CommandBarControl* c = Live(explorer, control);
            if (c == nullptr) return RPC_E_DISCONNECTED;
            // Only popups have a child collection; a button answers this getter with
            // DISP_E_MEMBERNOTFOUND.
            if (c->controls() == nullptr) return DISP_E_MEMBERNOTFOUND;  // a button
            // The collection keeps only the popup pointer and resolves it again on each of its own
            // calls.
            return ReturnObject(MakeControls(explorer, c, objects).Get(), r);
        })
        .Method("Execute", [explorer, control](Arguments&, VARIANT*) -> HRESULT {
            CommandBarControl* c = Live(explorer, control);
            if (c == nullptr) return RPC_E_DISCONNECTED;
            c->Click();
            return S_OK;
        })
        .Method("Delete", {0, 1}, [explorer, control](Arguments&, VARIANT*) -> HRESULT {
            CommandBarControl* c = Live(explorer, control);
            if (c == nullptr) return RPC_E_DISCONNECTED;
            c->Delete();
            return S_OK;
        });
    return object;
}

// A null popup means the menu bar's own top-level controls. A popup is looked up again, so a
// collection whose popup is gone answers RPC_E_DISCONNECTED.
CommandBarControls* ControlsOf(const QPointer<ExplorerWindow>& explorer, CommandBarControl* popup) {
    if (explorer.isNull()) return nullptr;
    if (popup == nullptr) return &explorer->menuBarModel().Controls();
    CommandBarControl* live = Live(explorer, popup);
    return live ? live->controls() : nullptr;
}

// The controls of the menu bar (`popup` null) or of a popup.
ComPtr<DispatchObject> MakeControls(QPointer<ExplorerWindow> explorer, CommandBarControl* popup,
                                    const Objects& objects) {
    // Holds the explorer and `popup` rather than the collection itself, so Count and Item follow
    // the model's current contents.
    auto object = MakeObject<DispatchObject>();
    object->Get("Count", [explorer, popup](Arguments&, VARIANT* r) -> HRESULT {
              CommandBarControls* controls = ControlsOf(explorer, popup);
              return controls ? ReturnLong(controls->Count(), r) : RPC_E_DISCONNECTED;
          })
        .Method("Item", {1, 1}, [explorer, popup, objects](Arguments& args, VARIANT* r) -> HRESULT {
            CommandBarControls* controls = ControlsOf(explorer, popup);
            if (controls == nullptr) return RPC_E_DISCONNECTED;
            CommandBarControl* found = nullptr;
            // A string argument selects by caption, ignoring '&' and case and taking the first
            // match, so "file" finds "&File". Any other argument is converted to a number, 0 when
            // missing, and passed to the model's Item as a 1-based index.
            if (!IsMissing(args, 0) && args[0].type() == VT_BSTR) {
                QString caption = TextArgument(args, 0);
                for (int i = 1; i <= controls->Count() && !found; ++i)
                    if (QString(controls->Item(i)->caption()).remove('&').compare(
                            QString(caption).remove('&'), Qt::CaseInsensitive) == 0)
                        found = controls->Item(i);
            } else {
                found = controls->Item(LongArgument(args, 0));
            }
            // A caption without a match, or an index for which the model's Item gives null, ends
            // here.
            if (found == nullptr) return DISP_E_BADINDEX;
            return ReturnObject(ControlObject(explorer, found, objects).Get(), r);
        })
        .Method("Add", {0, 5}, [explorer, popup, objects](Arguments& args, VARIANT* r) -> HRESULT {
            CommandBarControls* controls = ControlsOf(explorer, popup);
            if (controls == nullptr) return RPC_E_DISCONNECTED;
            // Argument positions: 0 is the control type, defaulting to a button and limited to
            // button or popup; 1 is a number defaulting to 1; 2 is a text; 3 is the insertion
            // position; 4 is a flag defaulting to false.
            LONG type = LongArgument(args, 0, static_cast<LONG>(ControlType::kButton));
            if (type != static_cast<LONG>(ControlType::kButton) &&
                type != static_cast<LONG>(ControlType::kPopup))
                return E_INVALIDARG;
            LONG before = LongArgument(args, 3);
            // A missing position reads as 0. Accepted positions run from 0 to one past the count,
            // so with three controls 0 to 4 pass and 5 gives DISP_E_BADINDEX.
            if (before < 0 || before > controls->Count() + 1) return DISP_E_BADINDEX;
            CommandBarControl& added =
                controls->Add(static_cast<ControlType>(type), LongArgument(args, 1, 1),
                              TextArgument(args, 2), before, BoolArgument(args, 4));
            // The new control's object is made and cached at once, so a later Item returns the
            // same one.
            return ReturnObject(ControlObject(explorer, &added, objects).Get(), r);
        });
    return object;
}

ComPtr<DispatchObject> MakeMenuBar(QPointer<ExplorerWindow> explorer, const Objects& objects) {
    auto bar = MakeObject<DispatchObject>();
    // The bar's name is fixed; MakeCommandBars matches this same text in Item.
    bar->Get("Name", [](Arguments&, VARIANT* r) { return ReturnText(QStringLiteral("Menu Bar"), r); })
        .Get("Controls", [explorer, objects](Arguments&, VARIANT* r) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            return ReturnObject(MakeControls(explorer, nullptr, objects).Get(), r);
        })
        .Method("FindControl", {0, 5}, [explorer, objects](Arguments& args, VARIANT* r) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            // The five arguments go by position to the model's search; missing ones become 0,
            // empty text or false.
            CommandBarControl* found = explorer->menuBarModel().FindControl(
                LongArgument(args, 0), LongArgument(args, 1), TextArgument(args, 2),
                BoolArgument(args, 3), BoolArgument(args, 4));
            // Without a match the result is a null object reference, not an error.
            return ReturnObject(found ? ControlObject(explorer, found, objects).Get() : nullptr, r);
        });
    return bar;
}

}  // namespace

ComPtr<DispatchObject> MakeCommandBars(QPointer<ExplorerWindow> explorer, std::shared_ptr<ControlObjects> objects) {
    auto bars = MakeObject<DispatchObject>();
    // Only the menu bar is exposed, so the count is always 1.
    bars->Get("Count", [](Arguments&, VARIANT* r) { return ReturnLong(1, r); })
        .Method("Item", {1, 1}, [explorer, objects](Arguments& args, VARIANT* r) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            // Accepts the name "Menu Bar" in any case, or the index 1. A missing argument reads as
            // 0 and is refused with E_INVALIDARG.
            bool byName = !IsMissing(args, 0) && args[0].type() == VT_BSTR;
            if (byName ? TextArgument(args, 0).compare(QStringLiteral("Menu Bar"), Qt::CaseInsensitive) != 0
                       : LongArgument(args, 0) != 1)
                return E_INVALIDARG;
            return ReturnObject(MakeMenuBar(explorer, objects).Get(), r);
        })
        .Get("ActiveMenuBar", [explorer, objects](Arguments&, VARIANT* r) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            // Same as Item(1): a fresh bar object each time, sharing the control cache.
            return ReturnObject(MakeMenuBar(explorer, objects).Get(), r);
        });
    return bars;
}

}  // namespace desk
