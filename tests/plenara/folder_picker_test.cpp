// The folder pickers on a profile of three stores the platform made (a mailbox, public folders
// without a calendar, a personal store with a Plenara folder): the tree with its images, order
// and expanded nodes, what each button gives back, the check marks of a subtree, and creating
// a folder from the picker. The dialogs run modally as in the program; the test acts on them
// from inside their event loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <functional>

#include "app/settings.h"
#include "com/bstr.h"
#include "merge/database.h"
#include "profile_fixture.h"
#include "ui/folder_tree.h"
#include "ui/frm_new_folder.h"
#include "ui/frm_select_folder.h"
#include "ui/image_lists.h"

namespace {

using namespace plenara;
using com::ComPtr;

class FolderPickerTest : public plenara_test::ProfileTest {
  protected:
    void SetUp() override {
        ProfileTest::SetUp();

        // A mail folder whose lower-case name sorts among capitalised ones, a folder below
        // the Inbox, a Plenara folder and another calendar in the personal store, and public
        // folders without a calendar.
        AddFolder(u"\\\\Mailbox - Ann", u"agenda");
        AddFolder(u"\\\\Mailbox - Ann\\Inbox", u"Projects");
        ComPtr<rdo::IRDOFolder> group = AddFolder(u"\\\\Archive\\Calendar", u"Team calendar");
        AddFolder(u"\\\\Archive\\Calendar", u"Holidays");
        database_->AddGroup(Id(group.Get(), &rdo::IRDOFolder::get_EntryID),
                            Id(group.Get(), &rdo::IRDOFolder::get_StoreID), 2);
        ASSERT_EQ(Folder(u"\\\\Public Folders\\Calendar")->Delete(), com::S_OK);
    }
    std::string EntryIdAt(const std::string& path) {
        return Id(Folder(com::Utf8ToUtf16(path)).Get(), &rdo::IRDOFolder::get_EntryID);
    }

    // The Outlook path of a node, from the texts of its node and those above it.
    static std::string PathOf(const QTreeWidgetItem* node) {
        std::string path;
        for (; node->parent() != nullptr; node = node->parent())
            path = "\\" + node->text(0).toStdString() + path;
        return "\\\\" + node->text(0).toStdString() + path;
    }
    static QTreeWidgetItem* NodeAt(QTreeWidget* tree, const std::string& path) {
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            if (PathOf(*it) == path) return *it;
        return nullptr;
    }
    static std::vector<std::string> ChildTexts(const QTreeWidgetItem* node) {
        std::vector<std::string> texts;
        for (int i = 0; i < node->childCount(); ++i)
            texts.push_back(node->child(i)->text(0).toStdString());
        return texts;
    }
    static std::string Key(const QTreeWidgetItem* node) {
        return node->data(0, kFolderKeyRole).toString().toStdString();
    }
    static QPushButton* Button(QWidget* form, const char* name) {
        auto* button = form->findChild<QPushButton*>(name);
        EXPECT_NE(button, nullptr) << name;
        return button;
    }

    // The modal dialog of type `Form` that is open now.
    template <class Form>
    static Form* OpenForm() {
        return dynamic_cast<Form*>(QApplication::activeModalWidget());
    }
    // Runs `drive` on the dialog of type `Form` as soon as `open` has shown it modally; a
    // dialog that `drive` left open is cancelled so that `open` returns.
    template <class Form, class Open>
    static auto WhileOpen(std::function<void(Form&)> drive, Open open) {
        QTimer::singleShot(0, [drive] {
            Form* form = OpenForm<Form>();
            ASSERT_NE(form, nullptr);
            drive(*form);
            if (form->isVisible()) form->reject();
        });
        return open();
    }
    PickedFolders Pick(bool multiSelect, std::function<void(FrmSelectFolder&)> drive) {
        return WhileOpen<FrmSelectFolder>(drive, [&] {
            return SelectFolder(*host_, *database_, session_.Get(), multiSelect, nullptr);
        });
    }
    // Clicks New on the picker and answers the new-folder dialog with `drive`.
    static void NewFolder(FrmSelectFolder& picker, std::function<void(FrmNewFolder&)> drive) {
        WhileOpen<FrmNewFolder>(drive, [&] {
            Button(&picker, "cmdNew")->click();
            return 0;
        });
    }
};

TEST_F(FolderPickerTest, TheTreeShowsEveryStoreWithItsFoldersSortedAndTheirImages) {
    FrmSelectFolder form(*host_, *database_, session_.Get(), false);
    form.FillTree();
    QTreeWidget* tree = form.tree();

    ASSERT_EQ(tree->topLevelItemCount(), 3);
    ComPtr<rdo::IRDOStores> stores;
    ASSERT_EQ(session_->get_Stores(stores.Put()), com::S_OK);
    for (int i = 0; i < 3; ++i) {
        // The store's name, keyed by its top folder, expanded.
        ComPtr<rdo::IRDOStore> store;
        ComPtr<rdo::IRDOFolder> top;
        ASSERT_EQ(stores->Item(com::Variant(com::LONG{i + 1}).get(), store.Put()), com::S_OK);
        ASSERT_EQ(store->get_RootFolder(top.Put()), com::S_OK);
        QTreeWidgetItem* node = tree->topLevelItem(i);
        EXPECT_EQ(node->text(0).toStdString(),
                  com::Utf16ToUtf8(Text(store.Get(), &rdo::IRDOStore::get_Name)));
        EXPECT_EQ(Key(node), Id(top.Get(), &rdo::IRDOFolder::get_EntryID));
        EXPECT_EQ(node->data(0, kFolderTagRole).toString().toStdString(),
                  Id(top.Get(), &rdo::IRDOFolder::get_StoreID));
        EXPECT_TRUE(node->isExpanded());
    }

    // Sorted without regard to case; the public folders have no calendar.
    EXPECT_EQ(
        ChildTexts(NodeAt(tree, "\\\\Mailbox - Ann")),
        (std::vector<std::string>{"agenda", "Calendar", "Contacts", "Deleted Items", "Drafts",
                                  "Inbox", "Journal", "Notes", "Outbox", "Sent Items", "Tasks"}));
    EXPECT_EQ(ChildTexts(NodeAt(tree, "\\\\Archive\\Calendar")),
              (std::vector<std::string>{"Holidays", "Team calendar"}));
    EXPECT_EQ(NodeAt(tree, "\\\\Public Folders\\Calendar"), nullptr);

    // Every node is keyed by its folder's EntryID and tagged with its StoreID.
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        ComPtr<rdo::IRDOFolder> folder = Folder(com::Utf8ToUtf16(PathOf(*it)));
        ASSERT_TRUE(folder) << PathOf(*it);
        if ((*it)->parent() == nullptr) continue;  // the store's name is no folder's
        EXPECT_EQ(Key(*it), Id(folder.Get(), &rdo::IRDOFolder::get_EntryID)) << PathOf(*it);
        EXPECT_EQ((*it)->data(0, kFolderTagRole).toString().toStdString(),
                  Id(folder.Get(), &rdo::IRDOFolder::get_StoreID));
    }

    const struct {
        const char* path;
        int image;
        bool expanded;  // a node with a calendar among its children
    } nodes[] = {
        {"\\\\Mailbox - Ann", images::kIconPersonal, true},
        {"\\\\Mailbox - Ann\\agenda", images::kIconPlain, false},
        {"\\\\Mailbox - Ann\\Inbox", images::kIconMail, false},
        {"\\\\Mailbox - Ann\\Inbox\\Projects", images::kIconPlain, false},
        {"\\\\Mailbox - Ann\\Calendar", images::kIconAppointment, false},
        {"\\\\Mailbox - Ann\\Contacts", 3, false},
        {"\\\\Mailbox - Ann\\Tasks", 4, false},
        {"\\\\Mailbox - Ann\\Journal", 5, false},
        {"\\\\Mailbox - Ann\\Notes", 6, false},
        {"\\\\Mailbox - Ann\\Deleted Items", images::kIconDeleted, false},
        {"\\\\Mailbox - Ann\\Drafts", images::kIconDrafts, false},
        {"\\\\Mailbox - Ann\\Outbox", images::kIconOutbox, false},
        {"\\\\Mailbox - Ann\\Sent Items", images::kIconSent, false},
        // Each store's own special folders.
        {"\\\\Public Folders\\Deleted Items", images::kIconDeleted, false},
        {"\\\\Archive\\Inbox", images::kIconMail, false},
        {"\\\\Archive\\Calendar", images::kIconAppointment, true},
        {"\\\\Archive\\Calendar\\Holidays", images::kIconAppointment, false},
        {"\\\\Archive\\Calendar\\Team calendar", images::kIconPlenara, false},
    };
    for (const auto& expected : nodes) {
        QTreeWidgetItem* node = NodeAt(tree, expected.path);
        ASSERT_NE(node, nullptr) << expected.path;
        EXPECT_EQ(node->data(0, kFolderImageRole).toInt(), expected.image) << expected.path;
        EXPECT_FALSE(node->icon(0).isNull()) << expected.path;
        EXPECT_EQ(node->isExpanded(), expected.expanded) << expected.path;
    }
    // Nothing below the public folders is expanded: they hold no calendar.
    QTreeWidgetItem* publicFolders = NodeAt(tree, "\\\\Public Folders");
    for (int i = 0; i < publicFolders->childCount(); ++i)
        EXPECT_FALSE(publicFolders->child(i)->isExpanded()) << PathOf(publicFolders->child(i));
    EXPECT_EQ(LibraryLog().find("frmSelectFolder_"), std::string::npos) << LibraryLog();
}

// Types the layer gives no folder of here (post, distribution list) and the unknown ones.
TEST(FolderImages, FollowTheItemTypeAndEveryIndexHasAnIcon) {
    const std::pair<long, int> types[] = {{0, images::kIconPlain},
                                          {1, 2},
                                          {2, 3},
                                          {3, 4},
                                          {4, 5},
                                          {5, 6},
                                          {6, 7},
                                          {7, 8},
                                          {8, images::kIconPlain},
                                          {-1, images::kIconPlain}};
    for (const auto& [type, image] : types)
        EXPECT_EQ(ImageOfItemType(type), image) << type;
    const char* keys[] = {"olMail", "olAppointment", "olContacts",     "olTasks",  "olJournal",
                          "olNote", "olPost",        "olDistribution", "plain",    "deleted",
                          "drafts", "outbox",        "sent",           "personal", "tmp"};
    for (int index = 1; index <= 15; ++index) {
        QIcon icon = images::Icon(index);
        ASSERT_FALSE(icon.isNull()) << index;
        EXPECT_EQ(images::Icon(keys[index - 1]).pixmap(16).toImage(), icon.pixmap(16).toImage())
            << keys[index - 1];
        // Drawn for high DPI too, not scaled up from 16 pixels.
        EXPECT_EQ(icon.actualSize(QSize(48, 48)), QSize(48, 48)) << index;
    }
    EXPECT_TRUE(images::Icon(0).isNull());
    EXPECT_TRUE(images::Icon(16).isNull());
    EXPECT_TRUE(images::Icon("lt").isNull());
}

TEST_F(FolderPickerTest, EachButtonGivesItsResult) {
    const std::string mailboxTop = EntryIdAt("\\\\Mailbox - Ann");
    const struct {
        bool multiSelect;
        const char* button;
        std::optional<std::vector<std::string>> result;
    } cases[] = {
        {false, "cmdCancel", std::nullopt},
        {true, "cmdCancel", std::nullopt},
        {true, "cmdOK", std::vector<std::string>{}},  // nothing checked
        // The first store's top node is selected at first; callers refuse it themselves.
        {false, "cmdOK", std::vector<std::string>{mailboxTop}},
    };
    for (const auto& c : cases) {
        PickedFolders picked = Pick(c.multiSelect, [&](FrmSelectFolder& form) {
            EXPECT_EQ(form.windowTitle().toStdString(), "Plenara - Choose a folder");
            EXPECT_EQ(form.findChild<QLabel*>("Label1")->text().toStdString(), "Choose a folder:");
            EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
            Button(&form, c.button)->click();
        });
        ASSERT_EQ(picked.has_value(), c.result.has_value()) << c.button << c.multiSelect;
        if (!picked) continue;
        std::vector<std::string> ids;
        for (const auto& folder : *picked)
            ids.push_back(Id(folder.Get(), &rdo::IRDOFolder::get_EntryID));
        EXPECT_EQ(ids, *c.result) << c.button << c.multiSelect;
    }
}

TEST_F(FolderPickerTest, DoubleClickMarksTheWholeSubtreeAndOkGivesTheCheckedInTreeOrder) {
    const std::string archiveCalendar = "\\\\Archive\\Calendar";
    PickedFolders picked = Pick(true, [&](FrmSelectFolder& form) {
        QTreeWidget* tree = form.tree();
        QTreeWidgetItem* calendar = NodeAt(tree, archiveCalendar);
        QTreeWidgetItem* holidays = NodeAt(tree, archiveCalendar + "\\Holidays");
        QTreeWidgetItem* team = NodeAt(tree, archiveCalendar + "\\Team calendar");
        QTreeWidgetItem* inbox = NodeAt(tree, "\\\\Mailbox - Ann\\Inbox");
        auto checked = [&] {
            std::vector<bool> marks;
            for (QTreeWidgetItem* node : {calendar, holidays, team, inbox})
                marks.push_back(node->checkState(0) == Qt::Checked);
            return marks;
        };
        // Checking a node selects it.
        inbox->setCheckState(0, Qt::Checked);
        EXPECT_EQ(tree->currentItem(), inbox);
        holidays->setCheckState(0, Qt::Checked);
        calendar->setExpanded(false);

        // A double-click on a node that is not selected changes nothing.
        emit tree->itemDoubleClicked(calendar, 0);
        EXPECT_EQ(checked(), (std::vector<bool>{false, true, false, true}));

        tree->setCurrentItem(calendar);
        const struct {
            std::vector<bool> marks;  // Calendar, Holidays, Team calendar, Inbox
        } steps[] = {
            {{true, true, true, true}},     // unchecked: it and all below are checked
            {{false, false, false, true}},  // checked: it and all below are unchecked
            {{true, true, true, true}},
        };
        for (const auto& step : steps) {
            emit tree->itemDoubleClicked(calendar, 0);
            EXPECT_EQ(checked(), step.marks);
            EXPECT_TRUE(calendar->isExpanded());
            EXPECT_EQ(tree->currentItem(), calendar);
        }
        Button(&form, "cmdOK")->click();
    });
    ASSERT_TRUE(picked);
    std::vector<std::string> ids;
    for (const auto& folder : *picked)
        ids.push_back(Id(folder.Get(), &rdo::IRDOFolder::get_EntryID));
    EXPECT_EQ(ids, (std::vector<std::string>{EntryIdAt("\\\\Mailbox - Ann\\Inbox"),
                                             EntryIdAt(archiveCalendar),
                                             EntryIdAt(archiveCalendar + "\\Holidays"),
                                             EntryIdAt(archiveCalendar + "\\Team calendar")}));
}

TEST_F(FolderPickerTest, AFolderThatCannotBeOpenedKeepsThePickerOpen) {
    PickedFolders picked = Pick(true, [&](FrmSelectFolder& form) {
        QTreeWidgetItem* holidays = NodeAt(form.tree(), "\\\\Archive\\Calendar\\Holidays");
        holidays->setCheckState(0, Qt::Checked);
        ASSERT_EQ(Folder(u"\\\\Archive\\Calendar\\Holidays")->Delete(), com::S_OK);
        Button(&form, "cmdOK")->click();
        EXPECT_TRUE(form.isVisible());
        EXPECT_NE(LibraryLog().find("frmSelectColorSchema_cmdOK_Click()"), std::string::npos)
            << LibraryLog();
        Button(&form, "cmdCancel")->click();
    });
    EXPECT_FALSE(picked);
}

TEST_F(FolderPickerTest, ANewFolderAppearsSelectedAndATakenNameIsRefused) {
    const std::string parentPath = "\\\\Archive\\Calendar";
    std::string createdId;
    PickedFolders picked = Pick(false, [&](FrmSelectFolder& form) {
        QTreeWidget* tree = form.tree();
        tree->setCurrentItem(NodeAt(tree, parentPath));
        NewFolder(form, [&](FrmNewFolder& dialog) {
            EXPECT_EQ(dialog.windowTitle().toStdString(), "Plenara - New folder");
            EXPECT_EQ(dialog.findChild<QLabel*>("Label1")->text().toStdString(),
                      "Create a new folder in Calendar");
            auto* name = dialog.findChild<QLineEdit*>("txtName");
            QPushButton* create = Button(&dialog, "cmdCreate");
            QPushButton* cancel = Button(&dialog, "cmdCancel");
            EXPECT_FALSE(create->isEnabled());

            // Taken, whatever the case: the message, and the dialog stays for another name.
            name->setText("team CALENDAR");
            EXPECT_TRUE(create->isEnabled());
            emit name->returnPressed();
            ASSERT_EQ(prompt_.asked.size(), 1u);
            EXPECT_EQ(prompt_.asked[0].text,
                      "A folder with this name already exists here. Please choose another name.");
            EXPECT_EQ(prompt_.asked[0].title, "Plenara");
            EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kInformation);
            EXPECT_TRUE(prompt_.asked[0].topMost);
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_TRUE(dialog.isEnabled() && name->isEnabled() && cancel->isEnabled());
            EXPECT_FALSE(create->isEnabled());
            emit name->returnPressed();  // Enter does nothing while Create is disabled
            EXPECT_EQ(prompt_.asked.size(), 1u);

            name->setText("Board");
            create->click();
            EXPECT_FALSE(dialog.isVisible());
        });
        createdId = EntryIdAt(parentPath + "\\Board");
        QTreeWidgetItem* added = NodeAt(tree, parentPath + "\\Board");
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(Key(added), createdId);
        EXPECT_EQ(added->data(0, kFolderImageRole).toInt(), images::kIconAppointment);
        EXPECT_EQ(tree->currentItem(), added);
        EXPECT_TRUE(added->isSelected());
        EXPECT_EQ(ChildTexts(NodeAt(tree, parentPath)),
                  (std::vector<std::string>{"Board", "Holidays", "Team calendar"}));

        // Cancel creates nothing and keeps the selection.
        NewFolder(form, [&](FrmNewFolder& dialog) { Button(&dialog, "cmdCancel")->click(); });
        EXPECT_EQ(tree->currentItem(), added);
        EXPECT_EQ(NodeAt(tree, parentPath)->childCount(), 3);
        Button(&form, "cmdOK")->click();
    });
    ASSERT_TRUE(picked);
    ASSERT_EQ(picked->size(), 1u);
    EXPECT_EQ(Id((*picked)[0].Get(), &rdo::IRDOFolder::get_EntryID), createdId);
    EXPECT_EQ(LibraryLog().find("frmNewFolder_"), std::string::npos) << LibraryLog();
}

TEST_F(FolderPickerTest, HelpOpensItsTopicAndThePickerStaysOpenNoLongerTopMost) {
    plenara_test::FakeOpener opener(root_.path());
    record_.helpFolder = "/usr/share/plenara/help/";
    host_->lib->InitEx(record_);

    // OK comes from a later turn of the dialog's event loop: the loop must outlive the change
    // of the window's flags.
    QTimer::singleShot(0, [&] {
        auto* form = OpenForm<FrmSelectFolder>();
        ASSERT_NE(form, nullptr);
        Button(form, "cmdHelp")->click();
        EXPECT_EQ(opener.Next(), "/usr/share/plenara/help/Create_new_Plenara.htm");
        EXPECT_TRUE(form->isVisible());
        EXPECT_FALSE(form->windowFlags() & Qt::WindowStaysOnTopHint);
        QTimer::singleShot(0, form, [form] { Button(form, "cmdOK")->click(); });
    });
    PickedFolders picked = SelectFolder(*host_, *database_, session_.Get(), false, nullptr);
    // Still the modal dialog it was: OK gave the selected folder.
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->size(), 1u);
}

}  // namespace
