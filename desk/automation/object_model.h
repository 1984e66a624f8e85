// desk's object model, served to other processes as Outlook's: Application (Version,
// Session, ActiveExplorer, Explorers), the namespace (GetFolderFromID, GetItemFromID,
// GetDefaultFolder of every standard kind), folders (EntryID, StoreID, Name, Items with Count
// and Item, MoveTo, CopyTo returning the copy), Explorers (Count, Item, event NewExplorer) and
// Explorer (CurrentFolder,
// Caption, Close, events Close and FolderSwitch).
//
// Lives on desk's user-interface thread; every object it hands out is called there.
#pragma once

#include <QObject>
#include <map>
#include <memory>

#include "command_bar_objects.h"
#include "core/registration.h"
#include "dispatch_object.h"

namespace desk {

class DeskApp;
class ExplorerWindow;
struct FolderInfo;

// Event interfaces and the members desk fires on them.
inline constexpr com::IID DIID_ExplorersEvents = com::MakeGuid("00063078-0000-0000-C000-000000000046");
inline constexpr com::IID DIID_ExplorerEvents = com::MakeGuid("0006304F-0000-0000-C000-000000000046");
inline constexpr com::DISPID kNewExplorerId = 0xF001;
inline constexpr com::DISPID kFolderSwitchId = 0xF002;
inline constexpr com::DISPID kExplorerCloseId = 0xF008;

class ObjectModel : public QObject {
    Q_OBJECT
  public:
    explicit ObjectModel(DeskApp& app);
    ~ObjectModel() override;

    // Offers Application to other processes: as the class object of Outlook.Application
    // and in the running object table; and the driver as Desk.Driver. Withdrawn when the
    // model goes.
    com::HRESULT Offer();
    // Withdraws the offers when no other process holds one of desk's objects, and says so:
    // desk may then end. Decided and done in one turn of this thread, so that a client whose
    // CreateInstance is already queued behind it is refused (and starts another desk) rather
    // than handed the Application of a desk that is ending. False, offers kept, while another
    // process holds an object.
    bool WithdrawIfUnused();

    // The one Application object of the process.
    com::IDispatch* application() { return application_.Get(); }
    // The object of an open explorer (the same one every time).
    com::ComPtr<DispatchObject> ExplorerObject(ExplorerWindow* explorer);

  private:
    com::ComPtr<DispatchObject> MakeApplication();
    com::ComPtr<DispatchObject> MakeNamespace();
    com::ComPtr<DispatchObject> MakeExplorers();
    com::ComPtr<DispatchObject> MakeExplorer(ExplorerWindow* explorer);
    com::ComPtr<DispatchObject> MakeFolder(const FolderInfo& folder);
    // MAPIFolder.MoveTo / CopyTo: folder `folderId` moved or copied into the folder object in
    // `args`; `result` is the identifier of the folder in its place.
    com::HRESULT CopyFolderTo(const QByteArray& folderId, Arguments& args, bool move,
                              QByteArray* result);
    // A folder's Items: Count and Item(index) over its contents table's rows.
    com::ComPtr<DispatchObject> MakeItems(const FolderInfo& folder);
    // The folder of the tree with `entryId`; the trees are read again once when it is not
    // there. Null when there is no such folder.
    const FolderInfo* FindFolder(const QByteArray& entryId);
    ExplorerWindow* ActiveExplorer() const;
    void Withdraw();  // takes back what Offer offered (each once)
    void Watch(ExplorerWindow* explorer);

    DeskApp& app_;
    com::ComPtr<DispatchObject> application_;
    com::ComPtr<DispatchObject> session_;
    com::ComPtr<DispatchObject> explorers_;
    com::ComPtr<DispatchObject> driver_;
    std::map<ExplorerWindow*, com::ComPtr<DispatchObject>> explorerObjects_;
    std::shared_ptr<ControlObjects> controlObjects_ = std::make_shared<ControlObjects>();
    com::DWORD classCookie_ = 0;
    com::DWORD driverCookie_ = 0;
    com::DWORD activeCookie_ = 0;
};

}  // namespace desk
