/*
 * Builds and publishes desk's Outlook-style object model. The constructor makes the Application,
 * Namespace, Explorers and driver objects once. Offer registers class factories for the driver and
 * for Application, plus Application as the active object, and Withdraw revokes whichever of those
 * registrations exist. Folder, Items and item objects are made at each request and look the store
 * up again on every call, so they follow changes. Explorer objects are cached per window in
 * explorerObjects_, which gives clients the same object each time. Watch fires each window's
 * FolderSwitch and Close events on its cached object and drops it on closing.
 */
#include "object_model.h"

#include <QApplication>
#include <QPointer>
#include <utility>

#include "com/dispatch.h"
#include "com/remote.h"

#include "command_bar_objects.h"
#include "driver.h"
#include "item_objects.h"
#include "core/registration.h"
#include "ui/desk_app.h"
#include "ui/explorer_window.h"

namespace desk {

using namespace com;

namespace {

// The entry identifier of a folder object that a client hands back (ours or another's).
QByteArray EntryIdOf(const VARIANT& value) {
    // Anything other than a non-null dispatch pointer gives an empty ID.
    if (value.vt != VT_DISPATCH || value.pdispVal == nullptr) return {};
    std::vector<Variant> none;
    Variant id;
    // EntryID is asked for by name through IDispatch, so a folder object from another
    // implementation works too, as long as its EntryID reads as hex text.
    if (FAILED(InvokeByName(value.pdispVal, u"EntryID", DISPATCH_PROPERTYGET, none, id.Put())))
        return {};
    Arguments args{std::move(id)};
    return FromHexText(TextArgument(args, 0));
}

// Every client that creates the class gets the one object of the process (Application, the
// driver).
class OneObjectFactory final : public ComObject<OneObjectFactory, IClassFactory> {
  public:
    // Holds one reference to the shared object. Each CreateInstance hands out that same object
    // through QueryInterface.
    explicit OneObjectFactory(IDispatch* object) : object_(object) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        // Aggregation is refused: the object is shared by every client, so it cannot belong to an
        // outer one.
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return object_->QueryInterface(iid, object);
    }
    // LockServer does nothing, so the server's lifetime does not depend on it.
    HRESULT LockServer(BOOL) override { return S_OK; }

  private:
    ComPtr<IDispatch> object_;
};

}  // namespace

HRESULT ObjectModel::Offer() {
    // The three registrations run in order, and each runs only if the one before it succeeded, so
    // the first failure is returned. Cookies already set stay behind for Withdraw.
    HRESULT hr = CoRegisterClassObject(CLSID_DeskDriver, MakeObject<OneObjectFactory>(driver_.Get()).Get(),
                                       CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &driverCookie_);
    if (SUCCEEDED(hr))
        hr = CoRegisterClassObject(CLSID_OutlookApplication,
                                   MakeObject<OneObjectFactory>(application_.Get()).Get(),
                                   CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &classCookie_);
    if (SUCCEEDED(hr))
        hr = RegisterActiveObject(static_cast<IDispatch*>(application_.Get()), CLSID_OutlookApplication,
                                  ACTIVEOBJECT_STRONG, &activeCookie_);
    return hr;
}

// The top objects exist before Offer can publish them. Explorers already open are watched now, and
// each later one is watched when explorerOpened reports it.
ObjectModel::ObjectModel(DeskApp& app) : app_(app) {
    application_ = MakeApplication();
    session_ = MakeNamespace();
    explorers_ = MakeExplorers();
    driver_ = MakeDriver(app_);
    for (ExplorerWindow* explorer : app_.Explorers()) Watch(explorer);
    connect(&app_, &DeskApp::explorerOpened, this, [this](ExplorerWindow* explorer) {
        Watch(explorer);
        VARIANT argument{};
        argument.vt = VT_DISPATCH;
        // The ComPtr holds the explorer's cached object while NewExplorer fires, so the pointer in
        // the argument stays valid during the event.
        ComPtr<DispatchObject> object = ExplorerObject(explorer);
        argument.pdispVal = object.Get();
        explorers_->Fire(DIID_ExplorersEvents, kNewExplorerId, {argument});
    });
}

ObjectModel::~ObjectModel() {
    Withdraw();
}

bool ObjectModel::WithdrawIfUnused() {
    // Withdraws only while no remote client holds a reference, and then reports true.
    if (CoRemoteReferenceCount() != 0) return false;
    Withdraw();
    return true;
}

void ObjectModel::Withdraw() {
    // std::exchange sets each cookie to zero as it is revoked. A second Withdraw, such as the
    // destructor's after WithdrawIfUnused, therefore does nothing.
    if (activeCookie_ != 0) RevokeActiveObject(std::exchange(activeCookie_, 0), nullptr);
    if (classCookie_ != 0) CoRevokeClassObject(std::exchange(classCookie_, 0));
    if (driverCookie_ != 0) CoRevokeClassObject(std::exchange(driverCookie_, 0));
}

ComPtr<DispatchObject> ObjectModel::MakeApplication() {
    auto app = MakeObject<DispatchObject>();
    // Session and GetNamespace both return the one Namespace object. GetNamespace ignores its
    // single argument.
    app->Get("Version", [this](Arguments&, VARIANT* r) {
           return ReturnText(QString::fromStdString(VersionText(app_.majorVersion())), r);
       })
        .Get("Name", [](Arguments&, VARIANT* r) { return ReturnText(QStringLiteral("Outlook"), r); })
        .Get("Session", [this](Arguments&, VARIANT* r) { return ReturnObject(session_.Get(), r); })
        .Method("GetNamespace", {1, 1},
                [this](Arguments&, VARIANT* r) { return ReturnObject(session_.Get(), r); })
        .Get("Explorers", [this](Arguments&, VARIANT* r) { return ReturnObject(explorers_.Get(), r); })
        .Method("ActiveExplorer", [this](Arguments&, VARIANT* r) {
            ExplorerWindow* active = ActiveExplorer();
            // With no explorer open this returns an empty object reference, not an error.
            return ReturnObject(active ? ExplorerObject(active).Get() : nullptr, r);
        });
    return app;
}

ComPtr<DispatchObject> ObjectModel::MakeNamespace() {
    auto ns = MakeObject<DispatchObject>();
    ns->Get("Application", [this](Arguments&, VARIANT* r) { return ReturnObject(application_.Get(), r); })
        .Method("GetFolderFromID", {1, 2}, [this](Arguments& args, VARIANT* r) -> HRESULT {
            // The optional second argument is a store ID in hex. When it is given and not empty it
            // must match the folder's store, otherwise the call gives MAPI_E_NOT_FOUND.
            const FolderInfo* folder = FindFolder(FromHexText(TextArgument(args, 0)));
            QByteArray store = FromHexText(TextArgument(args, 1));
            if (folder == nullptr ||
                (!store.isEmpty() && app_.session().stores()[folder->store].entryId != store))
                return MAPI_E_NOT_FOUND;
            return ReturnObject(MakeFolder(*folder).Get(), r);
        })
        .Method("GetItemFromID", {1, 2}, [this](Arguments& args, VARIANT* r) -> HRESULT {
            QByteArray entryId = FromHexText(TextArgument(args, 0));
            QByteArray store = FromHexText(TextArgument(args, 1));
            const FolderInfo* folder = nullptr;
            HRESULT hr = app_.session().ItemFolder(entryId, &folder);
            // Only a not-found result with no folder triggers a refresh of the trees and one
            // second lookup. Any other failure is returned as it is.
            if (hr == MAPI_E_NOT_FOUND && folder == nullptr && SUCCEEDED(app_.RefreshFolders()))
                hr = app_.session().ItemFolder(entryId, &folder);  // a folder not seen yet
            if (FAILED(hr)) return hr;
            if (!store.isEmpty() && app_.session().stores()[folder->store].entryId != store)
                return MAPI_E_NOT_FOUND;
            return ReturnObject(MakeItem(app_, *folder, entryId).Get(), r);
        })
        .Method("GetDefaultFolder", {1, 1}, [this](Arguments& args, VARIANT* r) -> HRESULT {
            // The default folders of the store of the default calendar (the profile's first
            // mailbox).
            const FolderInfo* calendar = app_.session().DefaultCalendar();
            if (calendar == nullptr)
                return Fail(MAPI_E_NOT_FOUND, QStringLiteral("The profile has no calendar."));
            LONG kind = LongArgument(args, 0);
            const FolderInfo* folder = nullptr;
            // E_INVALIDARG from DefaultFolder is reported as a bad number. Any other failure is
            // reported as the store lacking that folder, naming the store.
            HRESULT hr = app_.session().DefaultFolder(calendar->store, kind, &folder);
            if (hr == E_INVALIDARG)
                return Fail(hr, QStringLiteral("%1 is not the number of a default folder "
                                               "(3 to 6, 9 to 13, 16).").arg(kind));
            if (FAILED(hr))
                return Fail(hr, QStringLiteral("The store \"%1\" has no default folder %2.").arg(app_.session().stores()[calendar->store].name).arg(kind));
            return ReturnObject(MakeFolder(*folder).Get(), r);
        });
    return ns;
}

const FolderInfo* ObjectModel::FindFolder(const QByteArray& entryId) {
    // A miss leads to at most one refresh and a second lookup. An empty ID skips the refresh and
    // gives nullptr.
    if (const FolderInfo* folder = app_.session().FindFolder(entryId)) return folder;
    // A folder another process made a moment ago: its notification may still be on its way.
    if (entryId.isEmpty() || FAILED(app_.RefreshFolders())) return nullptr;
    return app_.session().FindFolder(entryId);
}

ComPtr<DispatchObject> ObjectModel::MakeFolder(const FolderInfo& folder) {
    // What the object stands for; a move into another store points it at the new folder.
    struct Names {
        QString entryId, storeId, name;
    };
    // One Names value is shared by all lambdas of this folder object, so MoveTo updates what
    // EntryID, StoreID, Name and Items see afterwards.
    auto names = std::make_shared<Names>(Names{HexText(folder.entryId),
                                               HexText(app_.session().stores()[folder.store].entryId),
                                               folder.name});
    auto object = MakeObject<DispatchObject>();
    object->Get("EntryID", [names](Arguments&, VARIANT* r) { return ReturnText(names->entryId, r); })
        .Get("StoreID", [names](Arguments&, VARIANT* r) { return ReturnText(names->storeId, r); })
        .Get("Name", [names](Arguments&, VARIANT* r) { return ReturnText(names->name, r); })
        .Get("Items", [this, names](Arguments&, VARIANT* r) -> HRESULT {
            // The folder is looked up by its current ID at each call, so a folder deleted since
            // gives MAPI_E_NOT_FOUND with its last known name.
            const FolderInfo* now = FindFolder(FromHexText(names->entryId));
            if (now == nullptr)
                return Fail(MAPI_E_NOT_FOUND, QStringLiteral("The folder \"%1\" is gone.").arg(names->name));
            FolderInfo shown = *now;
            shown.children.clear();  // the tree below is not needed to read the items
            return ReturnObject(MakeItems(shown).Get(), r);
        })
        .Method("MoveTo", {1, 1}, [this, names](Arguments& args, VARIANT*) -> HRESULT {
            QByteArray moved;
            // After a successful move, the new ID must be found before `names` is repointed. If it
            // is not found the call fails and the object keeps its old names.
            HRESULT hr = CopyFolderTo(FromHexText(names->entryId), args, true, &moved);
            const FolderInfo* now = FAILED(hr) ? nullptr : FindFolder(moved);
            if (SUCCEEDED(hr) && now == nullptr) hr = MAPI_E_NOT_FOUND;
            if (FAILED(hr)) return hr;
            *names = Names{HexText(now->entryId), HexText(app_.session().stores()[now->store].entryId),
                           now->name};
            return S_OK;
        })
        .Method("CopyTo", {1, 1}, [this, names](Arguments& args, VARIANT* r) -> HRESULT {
            QByteArray copy;
            // CopyTo leaves this object as it is and returns a new folder object for the copy.
            HRESULT hr = CopyFolderTo(FromHexText(names->entryId), args, false, &copy);
            const FolderInfo* created = FAILED(hr) ? nullptr : FindFolder(copy);
            if (SUCCEEDED(hr) && created == nullptr) hr = MAPI_E_NOT_FOUND;
            return FAILED(hr) ? hr : ReturnObject(MakeFolder(*created).Get(), r);
        });
    return object;
}

ComPtr<DispatchObject> ObjectModel::MakeItems(const FolderInfo& folder) {
    // The rows as the contents table has them at each call, so Count includes a just-saved
    // item and Item(i) follows the same order.
    auto rows = [this, folder](std::vector<ItemRow>* read) -> HRESULT {
        // Each call checks again that the folder exists before reading its rows.
        if (FindFolder(folder.entryId) == nullptr)
            return Fail(MAPI_E_NOT_FOUND, QStringLiteral("The folder \"%1\" is gone.").arg(folder.name));
        return app_.session().ReadRows(folder, read);
    };
    auto object = MakeObject<DispatchObject>();
    object->Get("Count", [rows](Arguments&, VARIANT* r) -> HRESULT {
              std::vector<ItemRow> read;
              HRESULT hr = rows(&read);
              return FAILED(hr) ? hr : ReturnLong(static_cast<LONG>(read.size()), r);
          })
        .Get("Item", {1, 1}, [this, rows, folder](Arguments& args, VARIANT* r) -> HRESULT {
            std::vector<ItemRow> read;
            HRESULT hr = rows(&read);
            if (FAILED(hr)) return hr;
            LONG index = LongArgument(args, 0);
            // With 2 rows, Item(3) gives DISP_E_BADINDEX with "There is no item 3; the folder
            // holds 2."
            if (index < 1 || static_cast<size_t>(index) > read.size())
                return Fail(DISP_E_BADINDEX, QStringLiteral("There is no item %1; the folder holds %2.").arg(index).arg(read.size()));
            const QByteArray& entryId = read[static_cast<size_t>(index - 1)].appointment.entryId;
            // The item object gets the folder passed to MakeItems and the entry ID of the row at
            // that position.
            return ReturnObject(MakeItem(app_, folder, entryId).Get(), r);
        });
    return object;
}

HRESULT ObjectModel::CopyFolderTo(const QByteArray& folderId, Arguments& args, bool move,
                                  QByteArray* result) {
    // A missing destination gives DISP_E_PARAMNOTFOUND, a missing source gives MAPI_E_NOT_FOUND,
    // and a destination that is not a known folder gives E_INVALIDARG.
    if (args.empty()) return DISP_E_PARAMNOTFOUND;
    QByteArray destinationId = EntryIdOf(args[0].get());
    // Looked up one after the other, each copied: a lookup may read the trees again.
    const FolderInfo* found = FindFolder(folderId);
    if (found == nullptr) return MAPI_E_NOT_FOUND;
    const FolderInfo folder = *found;
    found = FindFolder(destinationId);
    if (found == nullptr) return E_INVALIDARG;
    HRESULT hr = app_.session().CopyFolder(folder, *found, move, result);
    // The trees (and the explorers' folder panes) follow at once.
    if (SUCCEEDED(hr)) app_.RefreshFolders();
    return hr;
}

ComPtr<DispatchObject> ObjectModel::MakeExplorers() {
    auto explorers = MakeObject<DispatchObject>(std::vector<IID>{DIID_ExplorersEvents});
    explorers->Get("Count", [this](Arguments&, VARIANT* r) {
                 return ReturnLong(static_cast<LONG>(app_.Explorers().size()), r);
             })
        .Method("Item", {1, 1}, [this](Arguments& args, VARIANT* r) -> HRESULT {
            std::vector<ExplorerWindow*> open = app_.Explorers();
            LONG index = LongArgument(args, 0);
            // Indexes are 1-based over app_.Explorers() as it is at this call.
            if (index < 1 || index > static_cast<LONG>(open.size())) return DISP_E_BADINDEX;
            return ReturnObject(ExplorerObject(open[static_cast<size_t>(index - 1)]).Get(), r);
        })
        .Method("Add", {0, 2}, [this](Arguments& args, VARIANT* r) -> HRESULT {
            // Add(Folder[, DisplayMode]): without a folder the default calendar.
            QByteArray folder;
            if (!IsMissing(args, 0)) {
                // A first argument that is not a folder of this profile gives E_INVALIDARG before
                // any window opens.
                const FolderInfo* found = FindFolder(EntryIdOf(args[0].get()));
                if (found == nullptr)
                    return Fail(E_INVALIDARG, QStringLiteral("The first argument must be a folder of "
                                                             "this profile."));
                folder = found->entryId;
            }
            ExplorerWindow* opened = app_.NewExplorer(folder);
            return ReturnObject(ExplorerObject(opened).Get(), r);
        });
    return explorers;
}

ComPtr<DispatchObject> ObjectModel::ExplorerObject(ExplorerWindow* explorer) {
    // The same window always gets the same object until Watch's closing handler removes its entry.
    auto found = explorerObjects_.find(explorer);
    if (found != explorerObjects_.end()) return found->second;
    ComPtr<DispatchObject> object = MakeExplorer(explorer);
    explorerObjects_[explorer] = object;
    return object;
}

ComPtr<DispatchObject> ObjectModel::MakeExplorer(ExplorerWindow* window) {
    auto object = MakeObject<DispatchObject>(std::vector<IID>{DIID_ExplorerEvents});
    // QPointer lets every member answer RPC_E_DISCONNECTED once the window is gone, instead of
    // touching a freed widget.
    QPointer<ExplorerWindow> explorer(window);
    object->Get("CurrentFolder", [this, explorer](Arguments&, VARIANT* r) -> HRESULT {
              if (explorer.isNull()) return RPC_E_DISCONNECTED;
              return ReturnObject(MakeFolder(explorer->currentFolder()).Get(), r);
          })
        .Put("CurrentFolder", [this, explorer](Arguments& args, VARIANT*) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            if (args.empty()) return DISP_E_PARAMNOTFOUND;
            // The assigned folder is read from the last argument and must be known here, after at
            // most one refresh.
            const FolderInfo* folder = FindFolder(EntryIdOf(args.back().get()));
            if (folder == nullptr) return E_INVALIDARG;
            explorer->ShowFolder(*folder);
            return S_OK;
        })
        .Get("Caption", [explorer](Arguments&, VARIANT* r) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            return ReturnText(explorer->windowTitle(), r);
        })
        .Get("Application", [this](Arguments&, VARIANT* r) { return ReturnObject(application_.Get(), r); })
        .Get("CommandBars", [this, explorer](Arguments&, VARIANT* r) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            // A new CommandBars object is made at each read. All of them share controlObjects_.
            return ReturnObject(MakeCommandBars(explorer, controlObjects_).Get(), r);
        })
        .Method("Activate", [explorer](Arguments&, VARIANT*) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            explorer->activateWindow();
            return S_OK;
        })
        .Method("Close", [explorer](Arguments&, VARIANT*) -> HRESULT {
            if (explorer.isNull()) return RPC_E_DISCONNECTED;
            // Closed once this call has answered: the window's Close event may call back.
            QMetaObject::invokeMethod(explorer.data(), [explorer] { if (explorer) explorer->close(); },
                                      Qt::QueuedConnection);
            return S_OK;
        });
    return object;
}

void ObjectModel::Watch(ExplorerWindow* explorer) {
    // FolderSwitch fires only when a client has already asked for this explorer's object. With no
    // object there can be no sinks.
    connect(explorer, &ExplorerWindow::folderSwitched, this, [this, explorer] {
        auto found = explorerObjects_.find(explorer);
        if (found != explorerObjects_.end()) found->second->Fire(DIID_ExplorerEvents, kFolderSwitchId, {});
    });
    connect(explorer, &ExplorerWindow::closing, this, [this, explorer] {
        auto found = explorerObjects_.find(explorer);
        if (found == explorerObjects_.end()) return;
        // The entry is erased before Close fires. The local reference keeps the object alive
        // through the event.
        ComPtr<DispatchObject> object = std::move(found->second);
        explorerObjects_.erase(found);
        object->Fire(DIID_ExplorerEvents, kExplorerCloseId, {});
    });
}

ExplorerWindow* ObjectModel::ActiveExplorer() const {
    std::vector<ExplorerWindow*> open = app_.Explorers();
    for (ExplorerWindow* explorer : open)
        if (explorer->isActiveWindow()) return explorer;
    // An active explorer is preferred. Otherwise the last one in app_.Explorers() is returned, and
    // nullptr when none are open.
    return open.empty() ? nullptr : open.back();
}

}  // namespace desk
