/*
 * Builds an automation object through which another process drives desk's windows. It lists them,
 * opens explorers, closes windows, changes folders, clicks menu bar items, reads the menu text and
 * saves screenshots, and it reads, sets and saves an appointment editor's subject. Windows are
 * addressed by a number from 1 over the explorers first and then the editors, recomputed on each
 * call, so numbers shift as windows open and close. Members that need one kind of window go
 * through OnWindow, which answers DISP_E_BADINDEX both for a number out of range and for a window
 * of the other kind.
 */
#include "driver.h"

#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <vector>

#include "ui/appointment_editor.h"
#include "ui/desk_app.h"
#include "ui/explorer_window.h"
#include "ui/screenshot.h"

namespace desk {

using namespace com;

namespace {

// The windows in the order Windows lists them.
std::vector<QWidget*> WindowList(DeskApp& app) {
    std::vector<QWidget*> windows;
    for (ExplorerWindow* e : app.Explorers()) windows.push_back(e);
    for (AppointmentEditor* e : app.Editors()) windows.push_back(e);
    return windows;
}

QWidget* WindowAt(DeskApp& app, const Arguments& args) {
    std::vector<QWidget*> windows = WindowList(app);
    // With two explorers and one editor, 1 and 2 name the explorers and 3 the editor; 0, 4 or a
    // missing argument give nullptr.
    LONG n = LongArgument(args, 0);
    return n >= 1 && n <= static_cast<LONG>(windows.size()) ? windows[static_cast<size_t>(n - 1)] : nullptr;
}

// A folder named by its path ("\\Store\Folder", or "Store/Folder" for scripts that would
// rather not escape backslashes) or by its hexadecimal entry identifier.
const FolderInfo* FolderNamed(DeskApp& app, const QString& name) {
    DeskSession& session = app.session();
    // Any slash or backslash makes the name a path, with slashes turned into backslashes, so
    // "Store/Inbox" becomes "Store\Inbox". Other text is read as the hexadecimal entry identifier.
    if (name.contains(u'\\') || name.contains(u'/'))
        return session.FindFolderByPath(QString(name).replace(u'/', u'\\'));
    return session.FindFolder(FromHexText(name));
}

bool SameCaption(const QString& a, const QString& b) {
    // Equal texts match outright; otherwise '&' markers and case are ignored, so "&File" matches
    // "file".
    return a == b || QString(a).remove(u'&').compare(QString(b).remove(u'&'), Qt::CaseInsensitive) == 0;
}

// The control at "Menu Bar/&Plenara/&Wizard..."; nullptr when a step is not there.
CommandBarControl* ControlAt(CommandBar& bar, const QString& path) {
    QStringList steps = path.split(u'/');
    // The first step must name the bar itself, and at least one control must follow it.
    if (steps.size() < 2 || !SameCaption(steps.front(), bar.name())) return nullptr;
    CommandBarControls* level = &bar.Controls();
    CommandBarControl* found = nullptr;
    for (qsizetype i = 1; i < steps.size(); ++i) {
        // A step below a button finds no child collection and fails here.
        if (level == nullptr) return nullptr;
        found = nullptr;
        for (int c = 1; c <= level->Count() && found == nullptr; ++c)
            if (SameCaption(level->Item(c)->caption(), steps[i])) found = level->Item(c);
        if (found == nullptr) return nullptr;
        level = found->controls();
    }
    return found;
}

// Runs `body` on window n when it is of kind `W`; DISP_E_BADINDEX otherwise.
template <class W, class F>
HRESULT OnWindow(DeskApp& app, const Arguments& args, F body) {
    // qobject_cast gives null both for a missing window and for one of the other kind.
    W* window = qobject_cast<W*>(WindowAt(app, args));
    return window ? body(window) : DISP_E_BADINDEX;
}

}  // namespace

ComPtr<DispatchObject> MakeDriver(DeskApp& app) {
    auto driver = MakeObject<DispatchObject>();
    driver->Get("Windows", [&app](Arguments&, VARIANT* r) {
              // One line per window, as "explorer: title" or "editor: title", in window-number
              // order.
              QStringList lines;
              for (QWidget* w : WindowList(app))
                  lines << QStringLiteral("%1: %2").arg(
                      qobject_cast<ExplorerWindow*>(w) ? QStringLiteral("explorer") : QStringLiteral("editor"),
                      w->windowTitle());
              return ReturnText(lines.join(u'\n'), r);
          })
        .Method("OpenExplorer", {0, 1}, [&app](Arguments& args, VARIANT* r) -> HRESULT {
            // Without an argument the folder stays an empty array, and the new explorer's folder
            // is left to NewExplorer.
            QByteArray folder;
            if (!IsMissing(args, 0)) {
                const FolderInfo* named = FolderNamed(app, TextArgument(args, 0));
                if (named == nullptr) return MAPI_E_NOT_FOUND;
                folder = named->entryId;
            }
            app.NewExplorer(folder);
            // Returns how many explorers are open afterwards.
            return ReturnLong(static_cast<LONG>(app.Explorers().size()), r);
        })
        .Method("CloseWindow", {1, 1}, [&app](Arguments& args, VARIANT*) -> HRESULT {
            QWidget* window = WindowAt(app, args);
            if (window == nullptr) return DISP_E_BADINDEX;
            window->close();
            return S_OK;
        })
        .Method("SwitchFolder", {2, 2}, [&app](Arguments& args, VARIANT*) {
            return OnWindow<ExplorerWindow>(app, args, [&](ExplorerWindow* explorer) -> HRESULT {
                const FolderInfo* folder = FolderNamed(app, TextArgument(args, 1));
                if (folder == nullptr) return MAPI_E_NOT_FOUND;
                explorer->ShowFolder(*folder);
                return S_OK;
            });
        })
        .Method("ClickMenu", {2, 2}, [&app](Arguments& args, VARIANT*) {
            return OnWindow<ExplorerWindow>(app, args, [&](ExplorerWindow* explorer) -> HRESULT {
                // The path is checked now, so a wrong one fails this call with
                // DISP_E_MEMBERNOTFOUND.
                CommandBarControl* control = ControlAt(explorer->menuBarModel(), TextArgument(args, 1));
                if (control == nullptr) return DISP_E_MEMBERNOTFOUND;
                // Clicked once this call has answered: the action may open a dialog of its own.
                // A popup of the bar opens its menu.
                QPointer<ExplorerWindow> owner(explorer);
                QString path = TextArgument(args, 1);
                QMetaObject::invokeMethod(
                    explorer,
                    [owner, path] {
                        // The path is resolved again when the queued call runs, because in between
                        // the window may have closed (the QPointer is then null) or the menu may
                        // have changed.
                        CommandBarControl* c = owner ? ControlAt(owner->menuBarModel(), path) : nullptr;
                        if (c && c->controls())
                            owner->OpenMenu(c);
                        else if (c)
                            c->Click();
                    },
                    Qt::QueuedConnection);
                return S_OK;
            });
        })
        .Method("MenuText", {1, 1}, [&app](Arguments& args, VARIANT* r) {
            return OnWindow<ExplorerWindow>(app, args, [&](ExplorerWindow* explorer) {
                QString text = explorer->menuBarModel().Dump();
                if (text.endsWith(u'\n')) text.chop(1);  // one line a control, no empty last one
                return ReturnText(text, r);
            });
        })
        .Method("Screenshot", {2, 2}, [&app](Arguments& args, VARIANT*) -> HRESULT {
            QWidget* window = WindowAt(app, args);
            if (window == nullptr) return DISP_E_BADINDEX;
            QString file = TextArgument(args, 1);
            // A missing or empty file name gives DISP_E_PARAMNOTFOUND; a failed save gives
            // STG_E_CANTSAVE.
            if (file.isEmpty()) return DISP_E_PARAMNOTFOUND;
            return WindowPicture(window).save(file, "PNG") ? S_OK : STG_E_CANTSAVE;
        })
        .Get("EditorSubject", {1, 1}, [&app](Arguments& args, VARIANT* r) {
            return OnWindow<AppointmentEditor>(app, args, [&](AppointmentEditor* editor) {
                return ReturnText(editor->subjectField()->text(), r);
            });
        })
        .Put("EditorSubject", {2, 2}, [&app](Arguments& args, VARIANT*) {
            return OnWindow<AppointmentEditor>(app, args, [&](AppointmentEditor* editor) {
                // Takes two arguments: the window number, then the new subject as the last one.
                editor->subjectField()->setText(TextArgument(args, args.size() - 1));
                return S_OK;
            });
        })
        .Method("SaveEditor", {1, 1}, [&app](Arguments& args, VARIANT*) {
            return OnWindow<AppointmentEditor>(app, args, [&](AppointmentEditor* editor) {
                // SaveAndClose returning false becomes E_FAIL.
                return editor->SaveAndClose() ? S_OK : E_FAIL;
            });
        });
    return driver;
}

}  // namespace desk
