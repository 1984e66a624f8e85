// The pictures of the host's forms for the documentation (scripts/plenara-screenshots), on the
// profile of the platform root (the demo profile), drawn on the display the program runs on and
// written as PNG files:
//   plenara_shots picker OUT.png INSTDIR    the folder picker with check boxes, a Plenara folder
//                                           in the personal store and a few calendars checked
//   plenara_shots wizard OUTDIR INSTDIR     the creation wizard's five steps with three members
//                                           (OUTDIR/plenara-wizard-1.png ... -5.png)
//   plenara_shots panel OUT.png INSTDIR     the management panel on a Plenara folder of four
//                                           members in the mailbox
#include <QApplication>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <cstdio>
#include <string>

#include "app/host.h"
#include "app/settings.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "merge/database.h"
#include "outlook/rdo.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"
#include "ui/dialogs.h"
#include "ui/frm_management_panel.h"
#include "ui/frm_select_folder.h"
#include "ui/frm_wizard.h"
#include "win/root.h"

namespace {

using com::ComPtr;

// Prints the reason on stderr behind the program's name and returns 1, so each caller can return
// its result straight as the exit code.
int Fail(const char* what) {
    std::fprintf(stderr, "plenara_shots: %s\n", what);
    return 1;
}

// Creates the session object in-process from its ProgID, then logs on. Any failure yields an empty
// pointer, which main reports and then stops.
ComPtr<rdo::IRDOSession> LoggedOnSession() {
    com::CLSID clsid;
    ComPtr<rdo::IRDOSession> session;
    if (com::FAILED(com::CLSIDFromProgID(u"Redemption.RDOSession", &clsid)) ||
        com::FAILED(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER,
                                          rdo::IRDOSession::kIid, session.PutVoid())))
        return {};
    com::Variant missing = com::Variant::Missing();
    // All six Logon arguments get the same Missing VARIANT. The reference m points into missing,
    // which stays alive until the function returns.
    const com::VARIANT& m = missing.get();
    if (com::FAILED(session->Logon(m, m, m, m, m, m))) return {};
    return session;
}

// A calendar made a Plenara folder: "\\Personal Folders\Calendar\Project team".
bool AddPlenaraFolder(rdo::IRDOSession* session, plenara::CDatabase& database) {
    // Each call in the chain below runs only if the previous one succeeded, through short-circuit
    // ||. A missing path or a failed Add returns false before the database is touched.
    ComPtr<rdo::IRDOFolder> calendar, group;
    ComPtr<rdo::IRDOFolders> folders;
    com::Bstr entryId, storeId;
    if (com::FAILED(session->GetFolderFromPath(com::Bstr("\\\\Personal Folders\\Calendar").get(),
                                               calendar.Put())) ||
        com::FAILED(calendar->get_Folders(folders.Put())) ||
        com::FAILED(folders->Add(com::Bstr("Project team").get(), group.Put())) ||
        com::FAILED(group->get_EntryID(entryId.Put())) ||
        com::FAILED(group->get_StoreID(storeId.Put())))
        return false;
    // The folder is recorded only after both of its ids were read.
    database.AddGroup(entryId.utf8(), storeId.utf8(), 2);
    return true;
}

// Visits every node in tree order and climbs to its top-level ancestor. It matches the node's own
// text and its store's text, returns the first hit, and returns nullptr when none matches.
QTreeWidgetItem* NodeNamed(QTreeWidget* tree, const QString& store, const QString& name) {
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        QTreeWidgetItem* top = *it;
        while (top->parent() != nullptr)
            top = top->parent();
        if ((*it)->text(0) == name && top->text(0) == store) return *it;
    }
    return nullptr;
}

// The picker with the team's calendars checked.
int ShootPicker(plenara::Host& host, plenara::CDatabase& database, rdo::IRDOSession* session,
                const QString& out) {
    // The Plenara folder is added before FillTree, so it appears in the picture.
    if (!AddPlenaraFolder(session, database)) return Fail("no Plenara folder");
    plenara::FrmSelectFolder form(host, database, session, true);
    form.FillTree();
    QTreeWidget* tree = form.tree();
    // The mailboxes and the public folders folded, the calendars of the team checked.
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        // Top-level entries whose text starts with "Mailbox", and the public folders, are
        // collapsed. Every other store keeps the expansion FillTree gave it.
        QTreeWidgetItem* store = tree->topLevelItem(i);
        if (store->text(0).startsWith("Mailbox") || store->text(0) == "Public Folders")
            store->setExpanded(false);
    }
    // A name missing from the profile is skipped silently, so a picture is still taken.
    for (const char* name : {"Carol", "Dave", "Room 2"})
        if (QTreeWidgetItem* node = NodeNamed(tree, "Team Calendars", name))
            node->setCheckState(0, Qt::Checked);
    if (QTreeWidgetItem* node = NodeNamed(tree, "Team Calendars", "Carol")) tree->setCurrentItem(node);
    form.resize(480, 640);
    form.show();
    // Lets the shown form lay out and paint before grab renders it into a pixmap.
    QApplication::processEvents();
    const int result = form.grab().save(out) ? 0 : Fail("not written");
    form.hide();
    return result;
}

// The wizard's forms: the picker gives Bob's mailbox calendar, the public calendar and Carol's.
class ShotDialogs : public plenara::Dialogs {
  public:
    // Keeps a non-owning session pointer, so the session must outlive these dialogs.
    explicit ShotDialogs(rdo::IRDOSession* session) : session_(session) {}
    // Ignores its argument and returns the folders found at the three paths. Any path the profile
    // lacks is skipped, so fewer than three may come back.
    plenara::PickedFolders SelectFolder(bool) override {
        std::vector<ComPtr<rdo::IRDOFolder>> folders;
        for (const char* path : {"\\\\Mailbox - Bob\\Calendar", "\\\\Public Folders\\Calendar",
                                 "\\\\Team Calendars\\Calendar\\Carol"}) {
            ComPtr<rdo::IRDOFolder> folder;
            if (com::SUCCEEDED(session_->GetFolderFromPath(com::Bstr(path).get(), folder.Put())))
                folders.push_back(folder);
        }
        return folders;
    }
    // The remaining callbacks answer without showing anything, so the wizard runs unattended. They
    // give a fixed colour schema, no users, appointments reported as created, no progress window
    // and no modal wizard.
    short GetColorSchema(short) override { return plenara::kSchemaMyColors; }
    void GetUsers(std::vector<plenara::CUser>&, rdo::IRDOMail*) override {}
    bool CreateBlankAppointment(const std::string&, const std::string&) override { return true; }
    std::unique_ptr<plenara::ProgressWindow> ShowProgress(const std::string&) override { return {}; }
    void ShowWizardModal(bool) override {}

  private:
    rdo::IRDOSession* session_;
};

int ShootWizard(plenara::Host& host, plenara::CDatabase& database, rdo::IRDOSession* session,
                const QString& folder) {
    ShotDialogs dialogs(session);
    // The context points at the local dialogs and session. Both outlive the wizard because all
    // three live in this function.
    plenara::MergeContext context(host, database);
    context.session = session;
    context.dialogs = &dialogs;
    plenara::FrmWizard wizard({host, context, [] { return true; }, {}, {}});
    wizard.show();
    int failures = 0;
    // Each shot first processes pending events so the page just reached is painted. It then saves
    // plenara-wizard-N.png in the folder. Failures are counted rather than fatal, so all five
    // pictures are attempted.
    auto shoot = [&](int step) {
        QApplication::processEvents();
        if (!wizard.grab().save(folder + QStringLiteral("/plenara-wizard-%1.png").arg(step))) ++failures;
    };
    shoot(1);
    // Next moves to the second step and Add brings in the members from ShotDialogs::SelectFolder.
    // Rows 1 and 2 get names and row 2 a type, and the last ClickRow(2) leaves row 2 selected for
    // the shot.
    wizard.Next();
    wizard.Add();
    wizard.ColorFocus();
    wizard.ClickRow(1);
    wizard.SetRowName("Bob");
    wizard.ClickRow(2);
    wizard.SetRowName("Meeting Room 1");
    wizard.SetRowType(false);
    wizard.ClickRow(2);
    shoot(2);
    wizard.Next();
    shoot(3);
    // Set before the Next that starts copying. The observer takes picture 4 when done equals
    // total/2 in integer division: with a total of 6 it fires at 3, with 7 also at 3.
    wizard.setCopyObserver([&](int done, int total) {
        if (done == total / 2) shoot(4);
    });
    wizard.Next();
    shoot(5);
    // Returns 0 only if all five saves succeeded.
    return failures == 0 ? 0 : Fail("not written");
}

}  // namespace

// The panel on "\\\\Mailbox - Ann\\Calendar\\Everyone" of four members, the second selected.
int ShootPanel(plenara::Host& host, plenara::CDatabase& database, rdo::IRDOSession* session, const QString& out) {
    // A new "Everyone" folder is made under the session's default calendar, through the same
    // short-circuit chain as AddPlenaraFolder.
    ComPtr<rdo::IRDOFolder> calendar, group;
    ComPtr<rdo::IRDOFolders> folders;
    if (com::FAILED(session->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put())) ||
        com::FAILED(calendar->get_Folders(folders.Put())) ||
        com::FAILED(folders->Add(com::Bstr("Everyone").get(), group.Put())))
        return Fail("no Plenara folder");
    // FolderText reads the id through the getter passed to it. The group's two ids go into both
    // the group record and every member below.
    const std::string groupId = plenara::FolderText(group.Get(), &rdo::IRDOFolder::get_EntryID);
    const std::string storeId = plenara::FolderText(group.Get(), &rdo::IRDOFolder::get_StoreID);
    database.AddGroup(groupId, storeId, plenara::kSchemaMyColors);
    struct Member {
        const char* path;
        const char* name;
        short type, color;
    } members[] = {{"\\\\Mailbox - Bob\\Calendar", "Bob", plenara::kMemberUser, 2},
                   {"\\\\Mailbox - Meeting Room 1\\Calendar", "Meeting Room 1", plenara::kMemberResource, 6},
                   {"\\\\Public Folders\\Calendar", "Team events", plenara::kMemberResource, 8},
                   {"\\\\Team Calendars\\Calendar\\Carol", "Carol", plenara::kMemberUser, 3}};
    // A member whose path is missing in the profile is skipped. Each stored member carries its own
    // folder and store ids plus the group's ids, which tie it to the folder created above.
    for (const Member& member : members) {
        ComPtr<rdo::IRDOFolder> source;
        if (com::FAILED(session->GetFolderFromPath(com::Bstr(member.path).get(), source.Put()))) continue;
        plenara::CUser user;
        user.UserName = member.name;
        user.UserType = member.type;
        user.Color = member.color;
        user.FolderID = plenara::FolderText(source.Get(), &rdo::IRDOFolder::get_EntryID);
        user.fStoreID = plenara::FolderText(source.Get(), &rdo::IRDOFolder::get_StoreID);
        user.GroupID = groupId;
        user.gStoreID = storeId;
        database.AddUser(user);
    }
    plenara::MergeContext context(host, database);
    context.session = session;
    plenara::FrmManagementPanel panel({host, context, {}, {}});
    // Init fills the panel, then ClickRow(2) selects the second member before the grab.
    panel.Init();
    panel.ClickRow(2);
    QApplication::processEvents();
    const int result = panel.grab().save(out) ? 0 : Fail("not written");
    panel.hide();
    return result;
}

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // Exactly three arguments must follow the program name; argv[1] is read only when argc is 4.
    // Any other first word prints the usage text.
    const std::string what = argc == 4 ? argv[1] : "";
    if (what != "picker" && what != "wizard" && what != "panel")
        return Fail("usage: plenara_shots picker OUT.png INSTDIR | wizard OUTDIR INSTDIR | panel OUT.png INSTDIR");
    // Apartment-threaded COM must be set up before LoggedOnSession creates the session, and it is
    // torn down only after the scope below.
    if (com::FAILED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED)))
        return Fail("no apartment");
    int result = 0;
    {
        // The inner scope destroys the session, host and database before CoUninitialize, so their
        // COM objects are released while COM is still initialised.
        ComPtr<rdo::IRDOSession> session = LoggedOnSession();
        if (!session) return Fail("the profile cannot be opened (store demo, regsvr32)");
        plenara::MessageBoxPrompt prompt;
        plenara::Host host(
            prompt, std::make_unique<plenara::CLibVelmora>("/nonexistent/", "libNoSuchVelmora.so"));
        // InstDir comes from the third argument with a trailing slash added. MyDir is the platform
        // root's data folder. Both are written before the database is built.
        host.registry.SetValue(plenara::kPlenaraKey, "InstDir", std::string(argv[3]) + "/");
        host.registry.SetValue(plenara::kPlenaraKey, "MyDir",
                               win::PlatformRoot().string() + "/data/");
        plenara::CDatabase database(host, "Outlook");
        // Runs before the shot functions add groups and users to the database.
        database.UpgradeDB();
        const QString out = QString::fromLocal8Bit(argv[2]);
        if (what == "picker") result = ShootPicker(host, database, session.Get(), out);
        else if (what == "wizard") result = ShootWizard(host, database, session.Get(), out);
        else result = ShootPanel(host, database, session.Get(), out);
        // Logs off explicitly before the session pointer goes out of scope.
        session->Logoff();
    }
    com::CoUninitialize();
    return result;
}
