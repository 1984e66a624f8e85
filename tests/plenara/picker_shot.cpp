// The picture of the folder picker for the documentation (scripts/plenara-picker-screenshot):
// the picker with check boxes on the profile of the platform root (the demo profile), with a
// Plenara folder in the personal store and a few calendars checked, drawn on the display the
// program runs on and written as a PNG file.
//   plenara_picker_shot OUT.png INSTDIR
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
#include "ui/frm_select_folder.h"
#include "win/root.h"

namespace {

using com::ComPtr;

// Prints the reason after the program's name on standard error and returns 1, so `main` can return
// it as its exit code.
int Fail(const char* what) {
    std::fprintf(stderr, "plenara_picker_shot: %s\n", what);
    return 1;
}

// Creates the session object from its ProgID and logs on with every Logon argument marked missing;
// an empty pointer means either the creation or the logon failed.
ComPtr<rdo::IRDOSession> LoggedOnSession() {
    com::CLSID clsid;
    ComPtr<rdo::IRDOSession> session;
    if (com::FAILED(com::CLSIDFromProgID(u"Redemption.RDOSession", &clsid)) ||
        com::FAILED(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER,
                                          rdo::IRDOSession::kIid, session.PutVoid())))
        return {};
    com::Variant missing = com::Variant::Missing();
    const com::VARIANT& m = missing.get();
    if (com::FAILED(session->Logon(m, m, m, m, m, m))) return {};
    return session;
}

// A calendar made a Plenara folder: "\\Personal Folders\Calendar\Project team".
bool AddPlenaraFolder(rdo::IRDOSession* session, plenara::CDatabase& database) {
    ComPtr<rdo::IRDOFolder> calendar, group;
    ComPtr<rdo::IRDOFolders> folders;
    com::Bstr entryId, storeId;
    // Each call runs only if the one before it succeeded: a "Project team" folder is added below
    // the personal store's calendar, and its entry and store ids are read back for the database.
    if (com::FAILED(session->GetFolderFromPath(com::Bstr("\\\\Personal Folders\\Calendar").get(),
                                               calendar.Put())) ||
        com::FAILED(calendar->get_Folders(folders.Put())) ||
        com::FAILED(folders->Add(com::Bstr("Project team").get(), group.Put())) ||
        com::FAILED(group->get_EntryID(entryId.Put())) ||
        com::FAILED(group->get_StoreID(storeId.Put())))
        return false;
    database.AddGroup(entryId.utf8(), storeId.utf8(), 2);
    return true;
}

// Visits every node of the tree and climbs from it to its top-level row, so a name matches only
// under the store whose top row reads `store`; the first match is returned, and null if none
// matches.
QTreeWidgetItem* NodeNamed(QTreeWidget* tree, const QString& store, const QString& name) {
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        QTreeWidgetItem* top = *it;
        while (top->parent() != nullptr)
            top = top->parent();
        if ((*it)->text(0) == name && top->text(0) == store) return *it;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The argument count is checked after QApplication has been built, because Qt takes its own
    // options out of argc and argv.
    if (argc != 3) return Fail("usage: plenara_picker_shot OUT.png INSTDIR");
    if (com::FAILED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED)))
        return Fail("no apartment");
    int result = 0;
    {
        // The block keeps the session, host, database and form, which hold COM objects, inside the
        // apartment; they are all released before CoUninitialize runs.
        ComPtr<rdo::IRDOSession> session = LoggedOnSession();
        if (!session) return Fail("the profile cannot be opened (store demo, regsvr32)");
        plenara::MessageBoxPrompt prompt;
        plenara::Host host(
            prompt, std::make_unique<plenara::CLibVelmora>("/nonexistent/", "libNoSuchVelmora.so"));
        // Both directories are stored with a trailing slash: InstDir comes from the second
        // argument, and MyDir is the data folder under the platform root.
        host.registry.SetValue(plenara::kPlenaraKey, "InstDir", std::string(argv[2]) + "/");
        host.registry.SetValue(plenara::kPlenaraKey, "MyDir",
                               win::PlatformRoot().string() + "/data/");
        plenara::CDatabase database(host, "Outlook");
        // The database is brought up to date before the Plenara folder is recorded in it.
        database.UpgradeDB();
        if (!AddPlenaraFolder(session.Get(), database)) return Fail("no Plenara folder");

        plenara::FrmSelectFolder form(host, database, session.Get(), true);
        form.FillTree();
        QTreeWidget* tree = form.tree();
        // The mailboxes and the public folders folded, the calendars of the team checked.
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* store = tree->topLevelItem(i);
            if (store->text(0).startsWith("Mailbox") || store->text(0) == "Public Folders")
                store->setExpanded(false);
        }
        // Names not found under "Team Calendars" are skipped, so the picture is still written
        // without those checks.
        for (const char* name : {"Carol", "Dave", "Room 2"})
            if (QTreeWidgetItem* node = NodeNamed(tree, "Team Calendars", name))
                node->setCheckState(0, Qt::Checked);
        if (QTreeWidgetItem* node = NodeNamed(tree, "Team Calendars", "Carol"))
            tree->setCurrentItem(node);
        form.resize(480, 640);
        form.show();
        // Gives the shown window a chance to lay out and paint before grab() copies it.
        QApplication::processEvents();
        // A failed save only sets the result to 1; the form is still hidden and the session logged
        // off.
        if (!form.grab().save(QString::fromLocal8Bit(argv[1]))) result = Fail("not written");
        form.hide();
        session->Logoff();
    }
    com::CoUninitialize();
    return result;
}
