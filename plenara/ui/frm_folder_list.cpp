/*
 * Lets the user mark which CUser members to keep for one appointment item. GetUsers gathers the
 * appointment's subject and times, each member's folder path and the default calendar's EntryID.
 * From these it builds a FolderListChoice that owns the members and their marks. FrmFolderList
 * shows one row per member, toggles marks through the choice on a click or Space, and closes only
 * once the choice accepts OK or Cancel. Only then does GetUsers replace the caller's list with the
 * marked members.
 */
#include "ui/frm_folder_list.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/help.h"
#include "app/host.h"
#include "app/language.h"
#include "app/window.h"
#include "com/bstr.h"
#include "com/variant.h"

namespace plenara {
namespace {

constexpr char kSection[] = "frmFolderList";
// Each row keeps its member's index, because sorting by name moves rows away from members_ order.
constexpr int kMemberRole = Qt::UserRole;

// "\\Store name\Folder\Sub" without the store: "Folder\Sub".
std::string PathInsideStore(const std::string& folderPath) {
    // The rfind at 0 tests for the two leading backslashes, and the find from 2 finds the one
    // after the store name. "\\Mailbox\Calendar\Team" gives "Calendar\Team", "\\Mailbox" gives "",
    // and an unprefixed path is returned unchanged.
    if (folderPath.rfind("\\\\", 0) != 0) return folderPath;
    size_t folder = folderPath.find('\\', 2);
    return folder == std::string::npos ? std::string() : folderPath.substr(folder + 1);
}

// A date as the object model's text conversion writes it (short date and time).
std::string DateText(com::DATE date) {
    com::Variant value = com::Variant::Date(date);
    // A date the variant cannot convert shows as empty text.
    if (com::FAILED(value.ChangeType(com::VT_BSTR))) return {};
    return com::Utf16ToUtf8(com::BstrView(value.get().bstrVal));
}

std::string FolderPathOf(rdo::IRDOSession* session, const CUser& member) {
    com::ComPtr<rdo::IRDOFolder> folder;
    com::Variant store(member.fStoreID.c_str());
    com::Bstr path;
    // Any failure on the way (no session, no folder, no path) gives an empty path.
    if (session == nullptr ||
        com::FAILED(session->GetFolderFromID(com::Bstr(member.FolderID).get(), store.get(),
                                             folder.Put())) ||
        !folder || com::FAILED(folder->get_FolderPath(path.Put())))
        return {};
    return PathInsideStore(path.utf8());
}

std::string EntryIdOf(rdo::IRDOFolder* folder) {
    com::Bstr id;
    // Empty for a null folder, so a missing default calendar pre-marks no member.
    if (folder == nullptr || com::FAILED(folder->get_EntryID(id.Put()))) return {};
    return id.utf8();
}

}  // namespace

FolderListChoice::FolderListChoice(std::vector<CUser> members, const std::string& defaultCalendarId,
                                   std::string groupId, std::string storeId,
                                   BlankAppointmentQuestion createBlank)
    : members_(std::move(members)),
      checked_(members_.size(), false),
      defaultRow_(members_.size()),
      groupId_(std::move(groupId)),
      storeId_(std::move(storeId)),
      createBlank_(std::move(createBlank)) {
    // Skipped for an empty ID. Only the first match is marked: with FolderIDs A, B, B and default
    // B, row 1 is marked and becomes defaultRow_.
    for (size_t row = 0; row < members_.size() && !defaultCalendarId.empty(); ++row)
        if (members_[row].FolderID == defaultCalendarId) {
            checked_[row] = true;
            defaultRow_ = row;
            break;
        }
}

bool FolderListChoice::Ok() {
    bool any = std::find(checked_.begin(), checked_.end(), true) != checked_.end();
    // With nothing marked, the createBlank question gets the group folder's EntryID and StoreID.
    // No question or a no means Ok fails and okPressed_ is left as it was.
    if (!any && !(createBlank_ && createBlank_(groupId_, storeId_))) return false;
    okPressed_ = true;
    return true;
}

bool FolderListChoice::Cancel() {
    // All marks are cleared first, so Cancel succeeds only through a yes to createBlank, and
    // Chosen then returns an empty list.
    checked_.assign(checked_.size(), false);
    return Ok();
}

std::vector<CUser> FolderListChoice::Chosen() const {
    std::vector<CUser> chosen;
    for (size_t row = 0; row < members_.size(); ++row)
        if (checked_[row]) chosen.push_back(members_[row]);
    return chosen;
}

FrmFolderList::FrmFolderList(Host& host, FolderListChoice& choice, const FolderListTexts& texts,
                             QWidget* parent)
    : QDialog(parent), host_(host), choice_(choice) {
    auto text = [&](const char* key) {
        return QString::fromStdString(GetString(host_, kSection, key));
    };
    auto named = [](QWidget* widget, const char* name) {
        widget->setObjectName(name);
        return widget;
    };
    setObjectName(kSection);
    setWindowTitle("Plenara" + text("Caption"));

    auto* frame1 = new QGroupBox(text("Frame1"));
    frame1->setObjectName("Frame1");
    auto* appointment = new QFormLayout(frame1);
    auto* label3 = new QLabel(QString::fromStdString(texts.subject));
    label3->setTextInteractionFlags(Qt::TextSelectableByMouse);
    appointment->addRow(named(new QLabel(text("Label1")), "Label1"), named(label3, "Label3"));
    appointment->addRow(named(new QLabel(text("Label2")), "Label2"),
                        named(new QLabel(QString::fromStdString(texts.when)), "Label4"));

    auto* frame2 = new QGroupBox(text("Frame2"));
    frame2->setObjectName("Frame2");
    lvFolders_ = new QTreeWidget;
    lvFolders_->setObjectName("lvFolders");
    lvFolders_->setRootIsDecorated(false);
    lvFolders_->setAllColumnsShowFocus(true);
    lvFolders_->setHeaderLabels({text("col1"), text("col2")});
    for (size_t row = 0; row < choice_.size(); ++row) {
        const CUser& member = choice_.member(row);
        auto* item = new QTreeWidgetItem(lvFolders_);
        item->setText(0, QString::fromStdString(member.UserName));
        // A row without a matching path shows an empty folder column.
        item->setText(1, row < texts.folderPaths.size()
                             ? QString::fromStdString(texts.folderPaths[row])
                             : QString());
        item->setData(0, kMemberRole, static_cast<qulonglong>(row));
        // The mark is not the view's to toggle: a click anywhere on a row toggles it once.
        item->setFlags(item->flags() & ~Qt::ItemIsUserCheckable);
    }
    ShowMarks();
    lvFolders_->setSortingEnabled(true);
    lvFolders_->sortByColumn(0, Qt::AscendingOrder);
    lvFolders_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    lvFolders_->installEventFilter(this);
    connect(lvFolders_, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item) { ToggleRow(item); });
    // With defaultRow() equal to size() no row matches, so no row becomes current.
    for (int i = 0; i < lvFolders_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lvFolders_->topLevelItem(i);
        if (item->data(0, kMemberRole).toULongLong() == choice_.defaultRow())
            lvFolders_->setCurrentItem(item);
    }
    (new QVBoxLayout(frame2))->addWidget(lvFolders_);

    auto* buttons = new QDialogButtonBox;
    QPushButton* ok = buttons->addButton(text("cmdOK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName("cmdOK");
    ok->setDefault(true);
    QPushButton* cancel = buttons->addButton(text("cmdCancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName("cmdCancel");
    QPushButton* help = buttons->addButton(text("cmdHelp"), QDialogButtonBox::HelpRole);
    help->setObjectName("cmdHelp");
    connect(ok, &QPushButton::clicked, this, [this] { Finish(true); });
    connect(cancel, &QPushButton::clicked, this, [this] { Finish(false); });
    connect(help, &QPushButton::clicked, this, [this] {
        ShowHelpTopic(host_, this, "Create_Event_from_Plenara.htm");
    });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame1);
    layout->addWidget(frame2, 1);
    layout->addWidget(buttons);
    resize(460, 340);
    EnableCloseButton(host_, this, false);
    OnTop(host_, this);
}

// Every row is reread, because a Cancel can clear all marks at once.
void FrmFolderList::ShowMarks() {
    for (int i = 0; i < lvFolders_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lvFolders_->topLevelItem(i);
        size_t row = item->data(0, kMemberRole).toULongLong();
        item->setCheckState(0, choice_.checked(row) ? Qt::Checked : Qt::Unchecked);
    }
}

void FrmFolderList::ToggleRow(QTreeWidgetItem* item) {
    if (item == nullptr) return;
    lvFolders_->setCurrentItem(item);
    choice_.Toggle(item->data(0, kMemberRole).toULongLong());
    ShowMarks();
}

bool FrmFolderList::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lvFolders_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
        ToggleRow(lvFolders_->currentItem());
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

bool FrmFolderList::Finish(bool ok) {
    try {
        // A refused OK or Cancel keeps the dialog open and shows the marks the choice now holds.
        if (!(ok ? choice_.Ok() : choice_.Cancel())) {
            ShowMarks();
            return false;
        }
    } catch (const std::exception& error) {
        // An exception from the choice, for example from the createBlank question, is logged and
        // the dialog stays open.
        host_.LogException(error,
                           ok ? "frmFolderList_cmdOK_Click()" : "frmFolderList_cmdCancel_Click()",
                           10, LineComment(10));
        return false;
    }
    finished_ = true;
    // Both buttons end as Accepted; GetUsers reads the outcome from okPressed(), not from exec().
    done(QDialog::Accepted);
    return true;
}

// Escape takes the Cancel path, so it closes the dialog only when Cancel succeeds.
void FrmFolderList::reject() {
    Finish(false);
}

void FrmFolderList::closeEvent(QCloseEvent* event) {
    // The close is ignored, keeping the dialog open, unless it has already finished or the Cancel
    // path succeeds now.
    if (finished_ || Finish(false))
        event->accept();
    else
        event->ignore();
}

void GetUsers(Host& host, rdo::IRDOSession* session, std::vector<CUser>& clsFolders,
              rdo::IRDOMail* rItem, const BlankAppointmentQuestion& createBlank, QWidget* parent) {
    long line = 10;
    try {
        if (rItem == nullptr)
            throw HostError(ErrorInfo{91, "Object variable not set", "Plenara", line});
        com::ComPtr<rdo::IRDOFolder> group, calendar;
        com::Bstr groupStore, subject;
        // The appointment's folder and its StoreID are needed for the createBlank question;
        // without them no dialog is shown.
        if (com::FAILED(rItem->get_Parent(group.Put())) || !group ||
            com::FAILED(group->get_StoreID(groupStore.Put())))
            throw HostError(
                ErrorInfo{91, "The appointment's folder cannot be opened", "Plenara", line});
        line = 20;
        FolderListTexts texts;
        com::DATE start = 0, end = 0;
        // These reads are unchecked: a failure leaves an empty subject or a zero date.
        rItem->get_Subject(subject.Put());
        rItem->get_Start(&start);
        rItem->get_End(&end);
        texts.subject = subject.utf8();
        texts.when = DateText(start) + " / " + DateText(end);
        for (const CUser& member : clsFolders)
            texts.folderPaths.push_back(FolderPathOf(session, member));
        line = 30;
        if (session != nullptr) session->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put());
        // The choice copies clsFolders, so the caller's list is untouched until the assignment
        // below.
        FolderListChoice choice(clsFolders, EntryIdOf(calendar.Get()), EntryIdOf(group.Get()),
                                groupStore.utf8(), createBlank);
        line = 40;
        FrmFolderList form(host, choice, texts, parent);
        form.exec();
        // Replaced only after an accepted OK or Cancel. After any exception, clsFolders stays as
        // it was passed in.
        if (choice.okPressed()) clsFolders = choice.Chosen();
    } catch (const std::exception& error) {
        host.LogException(error, "frmFolderList_GetUsers()", line, LineComment(line));
    }
}

}  // namespace plenara
