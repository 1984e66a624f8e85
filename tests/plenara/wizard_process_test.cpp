// The creation wizard through real processes: desk runs on the demo profile, the program in this
// process opens the wizard as the tray menu does, and the test drives it through its controls to
// a Plenara folder of three members (a mailbox, the public folders, a personal store).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <signal.h>

#include "app/automation.h"
#include "merge/merge_context.h"
#include "fake_dialogs.h"
#include "merge_fixture.h"
#include "ui/dialogs.h"
#include "ui/fake_explorers.h"
#include "ui/frm_wizard.h"
#include "ui/program_windows.h"

namespace plenara_test {
namespace {

using com::ComPtr;
using com::IDispatch;


class WizardProcessTest : public StoreEventMergeTest {
  protected:
    ComPtr<rdo::IRDOFolder> Open(const FolderIds& ids) {
        ComPtr<rdo::IRDOFolder> folder;
        Appl().session()->GetFolderFromID(com::Bstr(ids.entryId).get(), com::Variant(ids.storeId.c_str()).get(),
                                          folder.Put());
        return folder;
    }
    static void Click(plenara::FrmWizard* wizard, const char* name) {
        QPushButton* button = wizard->findChild<QPushButton*>(name);
        ASSERT_TRUE(button && button->isVisible() && button->isEnabled()) << name;
        button->click();
    }
    bool Attached() {
        plenara::clsFakeExplorers* fake = Appl().fakeExplorers();
        return fake != nullptr && fake->attached() && fake->explorerCount() == 1;
    }
    long Count(const std::string& sql) {
        return std::atol(plenara::FirstFieldText(*Appl().database(), sql).c_str());
    }
};

TEST_F(WizardProcessTest, TheWizardMakesAPlenaraFolderOfThreeMembersThatDeskShowsAndTheMergeKeepsUp) {
    testing_support::ChildProcess desk(DESK_PROGRAM, {});
    ASSERT_TRUE(Eventually([&] { return Attached(); }, 30));
    form_->TimerSync.SetInterval(1000);  // the library's pass every second for the mailbox members

    const FolderIds bob = Folder("\\\\Mailbox - Bob\\Calendar");
    const FolderIds room = Folder("\\\\Public Folders\\Calendar");
    const FolderIds carol = Folder("\\\\Team Calendars\\Calendar\\Carol");
    ScriptedDialogs dialogs;
    dialogs.folders = std::vector<ComPtr<rdo::IRDOFolder>>{Open(bob), Open(room), Open(carol)};
    Appl().mergeContext()->dialogs = &dialogs;

    plenara::ProgramWindows windows(*host_);
    windows.SetApplication([this] { return form_->appl(); });
    windows.ShowWizard();
    plenara::FrmWizard* wizard = windows.wizard();
    ASSERT_NE(wizard, nullptr);
    ASSERT_TRUE(wizard->isVisible());
    windows.ShowWizard();  // a second request brings the same window forward
    EXPECT_EQ(windows.wizard(), wizard);

    Click(wizard, "cmdNext");
    Click(wizard, "cmdAdd");
    wizard->ColorFocus();  // my colours: labels 1, 2, 3
    // A calendar named as the default one proposes no name: the person types it.
    EXPECT_EQ(wizard->Rows()[0].userName, "");
    wizard->ClickRow(1);
    wizard->SetRowName("Bob");
    wizard->ClickRow(2);
    wizard->findChild<QRadioButton*>("optRes")->click();
    wizard->SetRowName("Meeting Room");
    Click(wizard, "cmdNext");
    Click(wizard, "cmdNext");  // the copy
    ASSERT_EQ(wizard->step(), 5);
    ASSERT_EQ(wizard->outcome(), plenara::WizardCopy::Outcome::kDone);
    const plenara::WizardTarget target = wizard->target();
    const FolderIds group{target.entryId, target.storeId, "\\\\Mailbox - Ann\\Calendar\\Group"};
    EXPECT_EQ(Folder(group.path).entryId, group.entryId);

    // Every member's appointments, marked and coloured; the rows; the library's folders.
    std::vector<Copy> copies = Items(group);
    auto counted = [&](const std::string& prefix, short label) {
        return std::count_if(copies.begin(), copies.end(), [&](const Copy& copy) {
            return copy.subject.rfind(prefix, 0) == 0 && copy.label == label;
        });
    };
    const size_t bobs = Items(bob).size(), rooms = Items(room).size(), carols = Items(carol).size();
    EXPECT_EQ(copies.size(), bobs + rooms + carols);
    EXPECT_EQ(counted("[Bob] ", 1), static_cast<long>(bobs));
    EXPECT_EQ(counted("[@ Meeting Room] ", 2), static_cast<long>(rooms));
    EXPECT_EQ(counted("[Carol] ", 3), static_cast<long>(carols));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Items WHERE GroupID = '" + group.entryId + "'"),
              static_cast<long>(copies.size()));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users WHERE GroupID = '" + group.entryId + "'"), 3);
    EXPECT_EQ(Appl().database()->GetColorSchema(group.entryId, group.storeId), plenara::kSchemaMyColors);
    ComPtr<korrel3::IFolders> libraryFolders;
    ASSERT_EQ(Appl().korrelSession()->get_Folders(libraryFolders.Put()), com::S_OK);
    for (const FolderIds* folder : {&group, &bob, &room, &carol}) {
        ComPtr<korrel3::IFolder> known;
        EXPECT_EQ(libraryFolders->Find(com::Variant::Missing().get(), com::Variant(folder->entryId.c_str()).get(),
                                       com::Variant(folder->storeId.c_str()).get(), known.Put()),
                  com::S_OK)
            << folder->path;
    }

    // Finish with "open" shows the new folder in desk's window.
    ASSERT_TRUE(wizard->findChild<QCheckBox*>("chkOpen")->isChecked());
    Click(wizard, "cmdFinish");
    EXPECT_TRUE(Eventually([&] { return windows.wizard() == nullptr; }));
    ComPtr<IDispatch> application = plenara::CreateObject(u"Outlook.Application");
    ComPtr<IDispatch> active = plenara::ObjectOf(plenara::CallMethod(application.Get(), u"ActiveExplorer"));
    ComPtr<IDispatch> shown = plenara::ObjectOf(plenara::GetProperty(active.Get(), u"CurrentFolder"));
    EXPECT_EQ(plenara::TextOf(plenara::GetProperty(shown.Get(), u"EntryID")), group.entryId);

    // A later appointment in each member's calendar reaches the new folder.
    Put(bob.path, "Budget", "0");
    Put(room.path, "Projector check", "0");
    Put(carol.path, "Dentist", "0");
    for (const char* subject : {"[Bob] Budget", "[@ Meeting Room] Projector check", "[Carol] Dentist"})
        EXPECT_TRUE(Eventually([&] {
            const std::vector<std::string> now = Subjects(Items(group));
            return std::find(now.begin(), now.end(), subject) != now.end();
        }, 30)) << subject;

    application.Reset();
    active.Reset();
    shown.Reset();
    form_.reset();
    kill(desk.pid(), SIGTERM);
    EXPECT_EQ(desk.Wait(), 0);
}

}  // namespace
}  // namespace plenara_test
