// The small dialogs: the colour-schema question, the member list of an appointment made in a
// Plenara folder with its no-members question, and the progress window; their texts from the
// shipped language file, their result for each button, and the images they show. Modal forms
// are driven from a zero timer that runs inside their own event loop.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <functional>

#include "app/language.h"
#include "app/settings.h"
#include "app/window.h"
#include "com/bstr.h"
#include "host_fixture.h"
#include "merge/database.h"
#include "merge/merge_sql.h"
#include "rdo_fixture.h"
#include "ui/frm_folder_list.h"
#include "ui/frm_no_users_selected.h"
#include "ui/frm_select_color_schema.h"
#include "ui/image_lists.h"
#include "ui/progress_bar.h"

namespace {

using namespace plenara;
using com::ComPtr;

// Each test gets a host with an error logger and two registry values: InstDir points at the source
// tree and MyDir at a data folder under the fixture's root_. The language texts and forms used
// below are read through this host.
class DialogsTest : public plenara_test::HostTestOn<rdo_test::RdoFixture> {
  protected:
    void SetUp() override {
        // The base SetUp runs first because host_ and root_, used on the next lines, come from it.
        HostTestOn::SetUp();
        host_->logger = std::make_unique<CErrorLogger>(*host_);
        // Both directory values end in a slash, so whatever the program appends to them lands
        // inside the folder.
        host_->registry.SetValue(kPlenaraKey, "InstDir", std::string(PLENARA_SOURCE_DIR "/"));
        host_->registry.SetValue(kPlenaraKey, "MyDir", root_.path().string() + "/data/");
    }

    // Looks the key up through GetString on the host. The tests treat kMissingText as the sign
    // that the language file lacks the key.
    std::string LangText(const std::string& section, const std::string& key) {
        return GetString(*host_, section, key);
    }

    // Runs `drive` on the modal window that `open` shows, inside its event loop. A window
    // that `drive` leaves open is failed and closed, so a test never hangs.
    template <class Form>
    void Drive(const std::function<void()>& open, const std::function<void(Form&)>& drive) {
        // Set only once the timer has found a form of the expected type. The check after open()
        // therefore fails when no such form was ever shown.
        bool ran = false;
        // The zero timer is queued before open() and fires only when open() spins the modal
        // window's event loop. At that point activeModalWidget is the window open() showed.
        QTimer::singleShot(0, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            // A modal window of another type fails the test and is closed below, rather than being
            // handed to drive.
            auto* form = dynamic_cast<Form*>(modal);
            if (form == nullptr) {
                ADD_FAILURE() << "no such window open";
                // The qualified call to QDialog::done skips any override of done in the form. The
                // stray dialog therefore ends without its own closing logic, and open() can
                // return.
                if (auto* other = qobject_cast<QDialog*>(modal)) other->QDialog::done(0);
                return;
            }
            ran = true;
            drive(*form);
            // A driver is expected to end the window itself. One it left visible is reported, then
            // rejected, so that open() returns.
            if (form->isVisible()) {
                ADD_FAILURE() << "the window is still open";
                form->QDialog::done(QDialog::Rejected);
            }
        });
        // Blocks in the modal loop until the window is closed by drive or by the fallbacks above.
        open();
        EXPECT_TRUE(ran);
    }

    // Reads only the stays-on-top window flag, not whether the window is actually in front.
    static bool TopMost(QWidget* form) {
        return form->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    }
};

// The first matching type wins: a label, then any button (option buttons and check boxes
// included), then a group box's title. Any other control yields the placeholder, which fails the
// text comparison unless the file happens to hold that same text.
QString Caption(QObject* control) {
    if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->text();
    if (auto* frame = qobject_cast<QGroupBox*>(control)) return frame->title();
    return "(no caption)";
}

// Every form: "Plenara" and its Caption as title, every control's text from its section,
// top-most from the start.
TEST_F(DialogsTest, TextsComeFromTheLanguageFile) {
    // Declared before the table because the FrmFolderList factory captures it by reference. Its
    // empty values only let the form be built.
    FolderListChoice noMembers({}, "", "", "", nullptr);
    // One row per form: a factory, its language section, and the controls to check. The keys of
    // frmNoUsersSelected carry a ".Caption" suffix, unlike those of the other sections.
    // ProgressBar has no controls listed, so only its title and top-most state are checked.
    struct Form {
        std::function<std::unique_ptr<QWidget>()> make;
        std::string section;
        std::vector<std::pair<const char*, const char*>> controls;  // name, key
    };
    const Form forms[] = {
        {[&] { return std::make_unique<FrmSelectColorSchema>(*host_, 0); },
         "frmSelectColorSchema",
         {{"Label1", "Label1"},
          {"Frame1", "Frame1"},
          {"optNoColors", "optNoColors"},
          {"optUserColors", "optUserColors"},
          {"optMyColors", "optMyColors"},
          {"Frame2", "Frame2"},
          {"cmdOK", "cmdOK"},
          {"cmdHelp", "cmdHelp"}}},
        {[&] { return std::make_unique<FrmFolderList>(*host_, noMembers, FolderListTexts{}); },
         "frmFolderList",
         {{"Frame1", "Frame1"},
          {"Frame2", "Frame2"},
          {"Label1", "Label1"},
          {"Label2", "Label2"},
          {"cmdOK", "cmdOK"},
          {"cmdCancel", "cmdCancel"},
          {"cmdHelp", "cmdHelp"}}},
        {[&] { return std::make_unique<FrmNoUsersSelected>(*host_); },
         "frmNoUsersSelected",
         {{"Label1", "Label1.Caption"},
          {"Label2", "Label2.Caption"},
          {"optDoNotShowAgain", "optDoNotShowAgain.Caption"},
          {"cmdYes", "cmdYes.Caption"},
          {"cmdNo", "cmdNo.Caption"}}},
        {[&] { return std::make_unique<FrmProgressBar>(*host_); }, "ProgressBar", {}},
    };
    // Each window is built fresh and destroyed by its unique_ptr at the end of its iteration.
    for (const Form& form : forms) {
        SCOPED_TRACE(form.section);
        std::unique_ptr<QWidget> window = form.make();
        std::string caption = LangText(form.section, "Caption");
        // ASSERT_NE inside the loop returns from the whole test, so a section without a Caption
        // stops the remaining forms too.
        ASSERT_NE(caption, kMissingText);
        // The title is "Plenara" directly followed by the caption text, with nothing inserted
        // between them.
        EXPECT_EQ(window->windowTitle().toStdString(), "Plenara" + caption);
        EXPECT_TRUE(TopMost(window.get()));
        for (const auto& [name, key] : form.controls) {
            // Looks the control up by object name as a plain QObject, so that labels, buttons and
            // frames all go through Caption.
            QObject* control = window->findChild<QObject*>(name);
            ASSERT_NE(control, nullptr) << name;
            std::string expected = LangText(form.section, key);
            // EXPECT rather than ASSERT: a missing key is reported, and the remaining controls are
            // still checked.
            EXPECT_NE(expected, kMissingText) << key;
            EXPECT_EQ(Caption(control).toStdString(), expected) << name;
        }
    }
    // A separate list is built to read the header texts of lvFolders, column 0 and column 1, from
    // the same section.
    FrmFolderList list(*host_, noMembers, FolderListTexts{});
    QTreeWidget* columns = list.findChild<QTreeWidget*>("lvFolders");
    EXPECT_EQ(columns->headerItem()->text(0).toStdString(), LangText("frmFolderList", "col1"));
    EXPECT_EQ(columns->headerItem()->text(1).toStdString(), LangText("frmFolderList", "col2"));
}

// The schema preselected for each stored value, the example shown, and what OK and the
// window's Close give after the user chose (or did not).
TEST_F(DialogsTest, ColorSchemaForEachPreselectionAndButton) {
    struct Case {
        short stored;
        const char* preselected;
        const char* click;  // an option, or nullptr
        bool ok;            // OK, else the window's Close
        short expected;
        const char* example;
    };
    // Stored 0 and stored 3 both preselect optMyColors, and OK then gives 3. Close returns
    // whatever option is chosen at that moment. For example, stored 0, click optUserColors, Close
    // gives 2. Each option has its own example key: MyColors "colors", UserColors "usercolors",
    // NoColors "nocolors".
    const Case cases[] = {
        {0, "optMyColors", nullptr, true, 3, "colors"},
        {2, "optUserColors", nullptr, true, 2, "usercolors"},
        {1, "optNoColors", nullptr, false, 1, "nocolors"},
        {3, "optMyColors", "optNoColors", true, 1, "nocolors"},
        {0, "optMyColors", "optUserColors", false, 2, "usercolors"},
        {2, "optUserColors", "optMyColors", true, 3, "colors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << " " << (c.click ? c.click : "-"));
        // Starts at -1, a value no case expects, so a result that was never assigned fails the
        // check.
        short result = -1;
        Drive<FrmSelectColorSchema>(
            [&] { result = GetColorSchema(*host_, c.stored, nullptr); },
            [&](FrmSelectColorSchema& form) {
                // The preselection is checked before any click changes it.
                EXPECT_TRUE(form.findChild<QAbstractButton*>(c.preselected)->isChecked());
                if (c.click) form.findChild<QAbstractButton*>(c.click)->click();
                // Read after the optional click, so the example key must follow the option just
                // chosen.
                EXPECT_EQ(form.exampleKey().toStdString(), c.example);
                // Every choice must also show a loaded picture, not only change its key.
                EXPECT_FALSE(form.findChild<QLabel*>("imgExample")->pixmap().isNull());
                if (c.ok)
                    form.findChild<QAbstractButton*>("cmdOK")->click();
                else
                    form.close();
            });
        EXPECT_EQ(result, c.expected);
    }
}

// Yes and No give their answer; closing the window is No; the check box is reported either way.
TEST_F(DialogsTest, NoUsersQuestionForEachButton) {
    struct Case {
        const char* button;  // or nullptr: the window's Close
        bool check;
        bool yes;
    };
    // Every button is tried both with and without the check box clicked, six cases in all. Close
    // must report the box exactly as Yes and No do.
    const Case cases[] = {
        {"cmdYes", false, true}, {"cmdNo", false, false}, {nullptr, false, false},
        {"cmdYes", true, true},  {"cmdNo", true, false},  {nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.button ? c.button : "Close") << " " << c.check);
        // Starts as the opposite of both expected fields. A call that returned without setting
        // them would therefore fail both checks.
        NoUsersAnswer answer{!c.yes, !c.check};
        Drive<FrmNoUsersSelected>([&] { answer = AskNoUsersSelected(*host_, nullptr); },
                                  [&](FrmNoUsersSelected& form) {
                                      // The box is clicked before the button, so its state is read
                                      // when the window ends.
                                      if (c.check)
                                          form.findChild<QCheckBox*>("optDoNotShowAgain")->click();
                                      if (c.button)
                                          form.findChild<QAbstractButton*>(c.button)->click();
                                      else
                                          form.close();
                                  });
        EXPECT_EQ(answer.yes, c.yes);
        EXPECT_EQ(answer.doNotShowAgain, c.check);
    }
}

// A Plenara folder in the personal store with an appointment in it, and three members: the
// user's own calendar, Bob's in the public folders and Carl's in the personal store.
class MemberListTest : public DialogsTest {
  protected:
    void SetUp() override {
        DialogsTest::SetUp();
        // The group folder "Team calendar" sits under the personal store's top folder. Its entry
        // and store ids identify it in every member and every question below.
        ComPtr<rdo::IRDOFolder> group = NewFolder(u"\\\\Archive", u"Team calendar");
        groupId_ = Id(group.Get(), &rdo::IRDOFolder::get_EntryID);
        storeId_ = Id(group.Get(), &rdo::IRDOFolder::get_StoreID);
        item_ = SaveAppointment(group.Get(), u"Budget review");
        // The times are day numbers with a fraction of the day. 0.4375 × 24 = 10.5 hours, and 0.5
        // × 24 = 12 hours, which gives 10:30 and 12:00.
        ASSERT_EQ(item_->put_Start(46371.4375), com::S_OK);  // 12/15/2026 10:30
        ASSERT_EQ(item_->put_End(46371.5), com::S_OK);       // 12/15/2026 12:00
        // The item is saved so that the times set above are stored before the form reads them.
        ASSERT_EQ(item_->Save(), com::S_OK);
        // The members are listed out of name order (Carl, Ann, Bob), so the form's own sorting
        // shows. Only Ann's folder is the user's calendar.
        members_ = {Member("Carl", NewFolder(u"\\\\Archive", u"Carl").Get()),
                    Member("Ann", Calendar().Get()),
                    Member("Bob", NewFolder(u"\\\\Public Folders", u"Bob").Get())};
    }

    // Resolves the parent by path, then adds the child through the parent's Folders collection.
    // EXPECT is used because gtest's ASSERT needs a function that returns void.
    ComPtr<rdo::IRDOFolder> NewFolder(const char16_t* parentPath, const char16_t* name) {
        ComPtr<rdo::IRDOFolder> parent, folder;
        ComPtr<rdo::IRDOFolders> folders;
        EXPECT_EQ(session_->GetFolderFromPath(com::Bstr(std::u16string_view(parentPath)).get(),
                                              parent.Put()),
                  com::S_OK);
        EXPECT_EQ(parent->get_Folders(folders.Put()), com::S_OK);
        EXPECT_EQ(folders->Add(com::Bstr(std::u16string_view(name)).get(), folder.Put()),
                  com::S_OK);
        return folder;
    }
    // Each member carries its own folder's entry and store ids, followed by the store and entry id
    // of the group folder.
    CUser Member(const std::string& name, rdo::IRDOFolder* folder) {
        return CUser{name,
                     Id(folder, &rdo::IRDOFolder::get_EntryID),
                     Id(folder, &rdo::IRDOFolder::get_StoreID),
                     storeId_,
                     groupId_,
                     0,
                     1};
    }
    // Reads a UTF-16 string property through the given getter and converts it to UTF-8.
    template <class Object, class Getter>
    static std::string Id(Object* object, Getter getter) {
        return com::Utf16ToUtf8(Text(object, getter));
    }

    // Keeps the members' order, so the tests compare the order GetUsers left as well as the names.
    static std::vector<std::string> Names(const std::vector<CUser>& members) {
        std::vector<std::string> names;
        for (const CUser& member : members)
            names.push_back(member.UserName);
        return names;
    }

    std::string groupId_, storeId_;
    ComPtr<rdo::IRDOMail> item_;
    std::vector<CUser> members_;
};

// Matches column 0 exactly. Zero matches, or more than one, give nullptr, which makes ClickRow
// fail.
QTreeWidgetItem* Row(QTreeWidget* list, const char* name) {
    QList<QTreeWidgetItem*> found = list->findItems(name, Qt::MatchExactly, 0);
    return found.size() == 1 ? found.front() : nullptr;
}

// Sends a left press and then a release at the same point. The release carries NoButton because no
// button is still held after it.
void Click(QWidget* widget, QPoint at) {
    QPointF global = widget->mapToGlobal(QPointF(at));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), global, Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// A click on the row's name, or on its check box.
void ClickRow(QTreeWidget* list, const char* name, bool onCheckBox) {
    // The style is asked where it draws the check indicator and the text of this item. A click
    // then lands exactly on one or the other, as a user's would.
    QTreeWidgetItem* item = Row(list, name);
    ASSERT_NE(item, nullptr) << name;
    QRect cell = list->visualItemRect(item);
    // visualItemRect spans every column, so the width is cut to column 0, where the name and check
    // box are.
    cell.setWidth(list->columnWidth(0));
    QStyleOptionViewItem option;
    option.initFrom(list);
    option.rect = cell;
    // The features must match the item's, because the check indicator's rectangle is computed only
    // when HasCheckIndicator is set.
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.text = item->text(0);
    QRect box = list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list);
    QRect text = list->style()->subElementRect(QStyle::SE_ItemViewItemText, &option, list);
    // Item views take mouse input on their viewport, so the click goes there rather than to the
    // list.
    Click(list->viewport(), onCheckBox ? box.center() : text.center());
}

// The appointment, the rows sorted by name with their folders, the user's own calendar
// checked and selected, and a window whose Close button is off.
TEST_F(MemberListTest, ShowsTheAppointmentAndPreselectsTheOwnCalendar) {
    // GetUsers changes the vector in place, so it works on a copy and leaves members_ intact for
    // the other tests.
    std::vector<CUser> members = members_;
    Drive<FrmFolderList>(
        [&] { GetUsers(*host_, session_.Get(), members, item_.Get(), nullptr, nullptr); },
        [&](FrmFolderList& form) {
            EXPECT_EQ(form.findChild<QLabel*>("Label3")->text().toStdString(), "Budget review");
            // Start and end appear as date, time and AM/PM, separated by " / ".
            EXPECT_EQ(form.findChild<QLabel*>("Label4")->text().toStdString(),
                      "12/15/2026 10:30:00 AM / 12/15/2026 12:00:00 PM");
            EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowCloseButtonHint));
            auto* list = form.findChild<QTreeWidget*>("lvFolders");
            std::vector<std::tuple<std::string, std::string, bool>> rows;
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                QTreeWidgetItem* row = list->topLevelItem(i);
                rows.emplace_back(row->text(0).toStdString(), row->text(1).toStdString(),
                                  row->checkState(0) == Qt::Checked);
            }
            // Sorted by name. The second column is the folder's name, so Ann shows "Calendar" and
            // Bob "Bob". Only Ann, the user's own calendar, starts checked.
            EXPECT_EQ(rows, (decltype(rows){{"Ann", "Calendar", true},
                                            {"Bob", "Bob", false},
                                            {"Carl", "Carl", false}}));
            EXPECT_EQ(list->currentItem(), Row(list, "Ann"));
            form.findChild<QAbstractButton*>("cmdOK")->click();
        });
    // After OK only the checked rows remain, in the order they were handed in.
    EXPECT_EQ(Names(members), std::vector<std::string>{"Ann"});
}

// Each way through the list: rows clicked on the name or on the check box (each click
// changes the mark once), OK, Cancel, Escape and the program closing the window, with the
// no-members question answered from a list. After each step, whether the window is open.
TEST_F(MemberListTest, ResultForEachButton) {
    enum Kind { kName, kBox, kOk, kCancel, kEscape, kUnload };
    struct Step {
        Kind kind;
        const char* row = nullptr;
        // Steps are expected to leave the window open unless they say otherwise.
        bool openAfter = true;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        // The queued answers to the no-members question, taken one per question. Once the queue is
        // empty, every answer is No.
        std::deque<bool> blankAnswers;
        std::vector<std::string> chosen;  // in the order handed in
        int questions;
    };
    // Tracing "check boxes clicked": Ann starts checked. Box Carl checks Carl, box Ann unchecks
    // Ann, and two name clicks on Bob check and then uncheck him, so OK gives Carl. Cancel, Escape
    // and closing by the program ask the question even with rows checked. A No keeps the window
    // open, and a Yes ends it with no members.
    const Case cases[] = {
        {"OK as preselected", {{kOk, nullptr, false}}, {}, {"Ann"}, 0},
        {"a name clicked", {{kName, "Bob"}, {kOk, nullptr, false}}, {}, {"Ann", "Bob"}, 0},
        {"check boxes clicked",
         {{kBox, "Carl"}, {kBox, "Ann"}, {kName, "Bob"}, {kName, "Bob"}, {kOk, nullptr, false}},
         {},
         {"Carl"},
         0},
        {"OK with none checked, answered No, then a member",
         {{kName, "Ann"}, {kOk}, {kName, "Bob"}, {kOk, nullptr, false}},
         {false},
         {"Bob"},
         1},
        {"OK with none checked, answered Yes",
         {{kBox, "Ann"}, {kOk, nullptr, false}},
         {true},
         {},
         1},
        {"Cancel answered Yes", {{kName, "Bob"}, {kCancel, nullptr, false}}, {true}, {}, 1},
        {"Cancel answered No, then a member",
         {{kName, "Bob"}, {kCancel}, {kName, "Carl"}, {kOk, nullptr, false}},
         {false},
         {"Carl"},
         1},
        {"Escape", {{kEscape, nullptr, false}}, {true}, {}, 1},
        {"closed by the program", {{kUnload, nullptr, false}}, {true}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own copy of the answers, because the callback consumes them.
        std::deque<bool> answers = c.blankAnswers;
        std::vector<std::pair<std::string, std::string>> asked;
        // Records where each question was asked, so it can be compared with the group's ids
        // afterwards.
        BlankAppointmentQuestion createBlank = [&](const std::string& groupId,
                                                   const std::string& storeId) {
            asked.emplace_back(groupId, storeId);
            bool yes = !answers.empty() && answers.front();
            if (!answers.empty()) answers.pop_front();
            return yes;
        };
        std::vector<CUser> members = members_;
        Drive<FrmFolderList>(
            [&] { GetUsers(*host_, session_.Get(), members, item_.Get(), createBlank, nullptr); },
            [&](FrmFolderList& form) {
                auto* list = form.findChild<QTreeWidget*>("lvFolders");
                for (const Step& step : c.steps) {
                    switch (step.kind) {
                        case kName:
                        case kBox:
                            ClickRow(list, step.row, step.kind == kBox);
                            break;
                        case kOk:
                            form.findChild<QAbstractButton*>("cmdOK")->click();
                            break;
                        case kCancel:
                            form.findChild<QAbstractButton*>("cmdCancel")->click();
                            break;
                        case kEscape: {
                            // The key press is sent to the form itself, not to the list.
                            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                            QApplication::sendEvent(&form, &escape);
                            break;
                        }
                        case kUnload:
                            UnloadWindow(&form);
                            break;
                    }
                    // An ASSERT here leaves only the driving lambda. Drive then reports and closes
                    // a window left open. The index is the step's offset in the vector.
                    ASSERT_EQ(form.isVisible(), step.openAfter) << "step " << &step - &c.steps[0];
                }
            });
        EXPECT_EQ(Names(members), c.chosen);
        // Every question must name the group folder and its store, never a member's folder.
        EXPECT_EQ(asked.size(), static_cast<size_t>(c.questions));
        for (const auto& where : asked)
            EXPECT_EQ(where, std::make_pair(groupId_, storeId_));
    }
}

// The question's rule on the real merge database: asked only while the Plenara folder's Blank
// is 0; "do not ask again" stores Blank = 1 whatever the answer, after which the appointment
// stays unasked.
TEST_F(MemberListTest, NoMembersQuestionFollowsBlank) {
    struct Case {
        const char* what;
        bool groupRow;
        short blank;
        NoUsersAnswer answer;
        bool asked;
        bool result;
        short blankAfter;
    };
    // A blankAfter of -1 means the database holds no Groups row afterwards. Without a row, or with
    // Blank at 1, the call answers true without asking. Otherwise the answer is Yes or No, and "do
    // not ask again" sets Blank to 1.
    const Case cases[] = {
        {"no Groups row", false, 0, {}, false, true, -1},
        {"Blank 1", true, 1, {}, false, true, 1},
        {"Yes", true, 0, {true, false}, true, true, 0},
        {"No", true, 0, {false, false}, true, false, 0},
        {"No, do not ask again", true, 0, {false, true}, true, false, 1},
        {"Yes, do not ask again", true, 0, {true, true}, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CDatabase database(*host_, "Outlook");
        database.UpgradeDB();
        // Each case starts without a row for the group, whatever an earlier case left in the
        // database of the same name.
        database.Execute(sql::DeleteGroup(groupId_, storeId_));
        if (c.groupRow) database.AddGroup(groupId_, storeId_, 3);
        // Blank 1 is set through its own statement, after the row has been added.
        if (c.blank == 1) database.Execute(sql::SetBlank(groupId_, storeId_));
        int asked = 0;
        // Counts the questions, so that a folder whose Blank is 1 can be shown to go unasked.
        bool result = CreateBlankAppointment(*host_, database, groupId_, storeId_, [&] {
            ++asked;
            return c.answer;
        });
        EXPECT_EQ(asked, c.asked ? 1 : 0);
        EXPECT_EQ(result, c.result);
        auto records = database.OpenRecordset(sql::SelectBlank(groupId_, storeId_));
        ASSERT_TRUE(records);
        // No row at all reads as -1, which tells the missing row apart from a stored 0.
        EXPECT_EQ(records->eof() ? -1 : FieldShort(*records, 0), c.blankAfter);
        // Once Blank is 1, a second call must give true without calling the question, which would
        // fail the test.
        if (c.blankAfter == 1) {
            EXPECT_TRUE(CreateBlankAppointment(*host_, database, groupId_, storeId_, [&] {
                ADD_FAILURE() << "asked again";
                return NoUsersAnswer{};
            }));
        }
    }
    // The library log must hold nothing logged under the form's name prefix.
    EXPECT_EQ(LibraryLog().find("frmNoUsersSelected_"), std::string::npos) << LibraryLog();
}

// With the folder's Blank at 1, a list left without a checked row closes at once and gives
// no members, without a question.
TEST_F(MemberListTest, BlankFolderClosesAtOnceWithNoMembers) {
    CDatabase database(*host_, "Outlook");
    database.UpgradeDB();
    database.AddGroup(groupId_, storeId_, 3);
    database.Execute(sql::SetBlank(groupId_, storeId_));
    int questions = 0;
    // The real database rule stands in as the question. With Blank at 1 it returns true, and asks
    // nothing.
    BlankAppointmentQuestion createBlank = [&](const std::string& groupId,
                                               const std::string& storeId) {
        return CreateBlankAppointment(*host_, database, groupId, storeId, [&] {
            ++questions;
            return NoUsersAnswer{};
        });
    };
    std::vector<CUser> members = members_;
    Drive<FrmFolderList>(
        [&] { GetUsers(*host_, session_.Get(), members, item_.Get(), createBlank, nullptr); },
        [&](FrmFolderList& form) {
            // Cancel with Ann still checked: the window must close at once, and GetUsers must
            // leave the list empty.
            form.findChild<QAbstractButton*>("cmdCancel")->click();
            EXPECT_FALSE(form.isVisible());
        });
    EXPECT_TRUE(members.empty());
    EXPECT_EQ(questions, 0);
}

// Help drops the top-most state and opens the form's page from the installation's help
// folder; the form runs on until its own button ends it.
TEST_F(MemberListTest, HelpOpensTheFormsPageAndKeepsTheFormRunning) {
    // The fake opener records each path the program asks to open, and hands them back through
    // Next.
    plenara_test::FakeOpener opener(root_.path());
    record_.helpFolder = "/usr/share/plenara/help/";
    // The help folder takes effect only after InitEx applies the changed record to the library.
    host_->lib->InitEx(record_);
    std::vector<CUser> members = members_;
    // One help page per form: the colour-schema question and the member list.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"Create_new_Plenara.htm", [&] { GetColorSchema(*host_, 0, nullptr); }},
        {"Create_Event_from_Plenara.htm",
         [&] { GetUsers(*host_, session_.Get(), members, item_.Get(), nullptr, nullptr); }},
    };
    for (const auto& helpCase : cases) {
        const char* page = helpCase.first;
        const auto& open = helpCase.second;
        SCOPED_TRACE(page);
        bool ranOn = false;
        QTimer::singleShot(0, [&] {
            // A QPointer, so that the later timer, which has the form as its context, is dropped
            // if the form is destroyed first.
            QPointer<QDialog> form = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(form);
            EXPECT_TRUE(TopMost(form));
            form->findChild<QAbstractButton*>("cmdHelp")->click();
            EXPECT_EQ(opener.Next(), std::string("/usr/share/plenara/help/") + page);
            // Help clears the stays-on-top flag, and the form must still be the modal window
            // afterwards.
            EXPECT_FALSE(TopMost(form));
            // OK is clicked from a later turn of the same modal loop. ranOn therefore shows that
            // the loop still ran after the flags changed.
            QTimer::singleShot(0, form, [&ranOn, form] {
                ranOn = true;
                form->findChild<QAbstractButton*>("cmdOK")->click();
            });
        });
        open();
        EXPECT_TRUE(ranOn);
    }
}

// The caller's range, steps and label; the window goes with the object.
TEST_F(DialogsTest, ProgressWindowFollowsItsCaller) {
    // The caller owns the window through the returned object.
    std::unique_ptr<ProgressWindow> progress =
        ShowProgress(*host_, "Copying appointments", nullptr);
    // Reaches the form behind the interface, which holds only if ShowProgress returned a
    // ProgressBarWindow.
    auto& form = static_cast<ProgressBarWindow&>(*progress).form();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.windowTitle().toStdString(), "Plenara" + LangText("ProgressBar", "Caption"));
    EXPECT_TRUE(TopMost(&form));
    EXPECT_EQ(form.Label1->text().toStdString(), "Copying appointments");
    // The range is taken as given, here 1 to 4, so the steps below run from 1 to 4.
    progress->SetRange(1, 4);
    EXPECT_EQ(std::make_pair(form.ProgressBar1->minimum(), form.ProgressBar1->maximum()),
              std::make_pair(1, 4));
    for (int step = 1; step <= 4; ++step) {
        progress->SetValue(step);
        // Value and label are set one after the other, and each is checked after both calls.
        progress->SetLabel("Ann " + std::to_string(step));
        EXPECT_EQ(form.ProgressBar1->value(), step);
        EXPECT_EQ(form.Label1->text().toStdString(), "Ann " + std::to_string(step));
    }
    // The title is kept before reset destroys the window, so that afterwards no top-level widget
    // may still carry it.
    QString title = form.windowTitle();
    progress.reset();
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_NE(widget->windowTitle(), title);
}

// The examples at the width asked for, each different; the swatches in the label colours,
// by number and by key; nothing for an unknown key or number.
TEST(ImagesTest, ExamplesAndLabelSwatches) {
    // Examples are scaled to the width asked for, keeping the same shape: 240 wide gives 168 high,
    // and 120 gives 84, a height of 0.7 times the width.
    QImage colors = images::Example("colors", 240).toImage();
    QImage noColors = images::Example("nocolors", 240).toImage();
    QImage userColors = images::Example("usercolors", 120).toImage();
    EXPECT_EQ(colors.size(), QSize(240, 168));
    EXPECT_EQ(userColors.size(), QSize(120, 84));
    EXPECT_NE(colors, noColors);
    // The two are scaled to one size first, so that they differ in content and not only in size.
    EXPECT_NE(colors.scaled(120, 84), userColors.scaled(120, 84));
    EXPECT_TRUE(images::Example("other", 240).isNull());
    // A width of 0 gives no image, as an unknown key does.
    EXPECT_TRUE(images::Example("colors", 0).isNull());

    struct Swatch {
        const char* key;
        QRgb color;  // the middle of the swatch
    };
    // Eleven swatches, indexed 0 to 10, to match picture numbers 1 to 11.
    const Swatch swatches[] = {
        {"none", qRgb(0xFF, 0xFF, 0xFF)},     {"important", qRgb(0xE7, 0x8E, 0x8E)},
        {"business", qRgb(0x93, 0xAD, 0xE6)}, {"personal", qRgb(0xC0, 0xDF, 0x9E)},
        {"vacation", qRgb(0xD9, 0xD9, 0xD9)}, {"attend", qRgb(0xFF, 0xBF, 0x80)},
        {"travel", qRgb(0xA4, 0xE0, 0xE0)},   {"preparation", qRgb(0xCF, 0xCF, 0x98)},
        {"birthday", qRgb(0xC3, 0xA7, 0xE0)}, {"anniversary", qRgb(0x9E, 0xD5, 0xC4)},
        {"call", qRgb(0xFF, 0xF0, 0x8C)},
    };
    for (int label = 0; label <= 10; ++label) {
        const Swatch& swatch = swatches[label];
        SCOPED_TRACE(swatch.key);
        // Picture numbers start at 1, so entry 0 ("none") is picture 1.
        QImage byNumber = images::Picture(label + 1).pixmap(16, 16).toImage();
        QImage byKey = images::Picture(swatch.key).pixmap(16, 16).toImage();
        ASSERT_FALSE(byNumber.isNull());
        EXPECT_EQ(byNumber, byKey);
        EXPECT_EQ(byNumber.pixel(10, 10), swatch.color);  // off the "none" slash
    }
    // 0 and 12 fall outside the numbers 1 to 11, and "red" is no key, so all three give null.
    EXPECT_TRUE(images::Picture(0).isNull());
    EXPECT_TRUE(images::Picture(12).isNull());
    EXPECT_TRUE(images::Picture("red").isNull());
}

}  // namespace
