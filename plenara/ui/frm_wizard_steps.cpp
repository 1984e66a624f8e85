// The wizard's steps and commands; the form's controls are made in frm_wizard.cpp.
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTreeWidget>

#include "app/debug_log.h"
#include "app/event_pump.h"
#include "app/host.h"
#include "app/host_error.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"
#include "ui/dialogs.h"
#include "ui/frm_wizard.h"
#include "ui/member_widgets.h"

namespace plenara {
namespace {

// Caps the rows that get a label colour by themselves. ColorFocus colours the first ten rows with
// pictures 2 to 11. AddFolder counts the new row too, so the first row added gets picture 2, and a
// row added when the list then holds ten or more gets the no-colour picture.
constexpr int kMaxColoredRows = 10;

// The EntryID and StoreID as text; the pair is how the database, IsListed and GetFolderFromID
// identify a folder.
std::string EntryIdOf(rdo::IRDOFolder* folder) { return FolderText(folder, &rdo::IRDOFolder::get_EntryID); }
std::string StoreIdOf(rdo::IRDOFolder* folder) { return FolderText(folder, &rdo::IRDOFolder::get_StoreID); }

}  // namespace

// A step that cannot be shown leaves the wizard where it was.
void FrmWizard::Next() {
    // The post-increment keeps the old step. LoadStep reads iStep_, so if it fails the wizard goes
    // back: from step 2, iStep_ becomes 3, and if ShowStep3 throws it is set back to 2.
    const int from = iStep_++;
    if (!LoadStep()) iStep_ = from;
}

void FrmWizard::Back() {
    const int from = iStep_--;
    if (!LoadStep()) iStep_ = from;
}

bool FrmWizard::LoadStep() {
    // A marker for the log: 10 for steps 1, 2 and 5, 30 for step 3, 40 for step 4, so an entry
    // tells which step failed.
    long line = 10;
    try {
        switch (iStep_) {
            case 1:
                back_->setEnabled(false);
                next_->setEnabled(true);
                steps_->setCurrentIndex(0);
                break;
            case 2:
                back_->setEnabled(true);
                steps_->setCurrentIndex(1);
                settings_->hide();
                remove_->setEnabled(false);
                // Next stays off until at least one source calendar is listed.
                next_->setEnabled(list_->topLevelItemCount() > 0);
                if (list_->topLevelItemCount() > 0) {
                    list_->setFocus();
                    // ClickRow counts from 1: this selects the first row and fills the settings
                    // frame from it.
                    ClickRow(1);
                }
                break;
            case 3:
                line = 30;
                ShowStep3();
                break;
            case 4:
                line = 40;
                RunCopy();
                break;
            default:
                // Every step above 4 shows the result. RunCopy sets iStep_ to 5 itself and comes
                // back here.
                ShowResult();
                break;
        }
        return true;
    } catch (const std::exception& error) {
        services_.host.LogException(error, "frmWizard_LoadStep()", line,
                                    "Step = " + std::to_string(iStep_) + " Line = " + std::to_string(line));
        // The caller, Next or Back, then restores the step it came from.
        return false;
    }
}

void FrmWizard::ShowStep3() {
    back_->setEnabled(true);
    // A target set earlier, by Browse or by an earlier visit to this step, is kept. Only when
    // there is none and the wizard came from the panel is the panel's selection tried, and only if
    // GetSelectedFolder accepts it.
    if (!target_.folder && bStartedFromMP_) {
        if (auto selected = GetSelectedFolder()) target_ = {selected, EntryIdOf(selected.Get()), StoreIdOf(selected.Get())};
    }
    // The proposal is worked out again on each visit. ShownPath takes the store prefix from it, so
    // no path can be shown before this line.
    proposal_ = ProposeTarget(services_.merge.session);
    // With no target, the box shows the proposed path; RunCopy then creates that folder.
    path_->setText(QString::fromStdString(target_.folder ? ShownPath(target_.folder.Get()) : proposal_.shown));
    next_->setEnabled(true);
    steps_->setCurrentIndex(2);
}

// A folder of the default store is shown from its store on ("\Calendar\Group"); a folder of
// another store with its whole path, so that the store can be told.
std::string FrmWizard::ShownPath(rdo::IRDOFolder* folder) const {
    const std::string path = FolderText(folder, &rdo::IRDOFolder::get_FolderPath);
    // The default store's prefix is calendarPath up to position start - 1. With calendarPath
    // "\\Mailbox\Calendar" and start 10, store is "\\Mailbox", its first 9 characters.
    const std::string store = proposal_.calendarPath.substr(0, proposal_.start - 1);
    // The comparison includes the trailing backslash, so a store whose name only begins with the
    // default store's name ("\\Mailbox2") is not cut.
    return path.compare(0, store.size() + 1, store + "\\") == 0 ? PathFrom(path, proposal_.start) : path;
}

void FrmWizard::RunCopy() {
    // No target means the proposed one: it is created now, under the default calendar, with the
    // proposal's name.
    if (!target_.folder) {
        com::ComPtr<rdo::IRDOFolder> calendar, created;
        com::ComPtr<rdo::IRDOFolders> folders;
        CheckRedemption(services_.merge.session->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put()),
                        "The default calendar cannot be opened", 40);
        CheckRedemption(calendar->get_Folders(folders.Put()), "The calendar's folders cannot be read", 40);
        CheckRedemption(folders->Add(com::Bstr(proposal_.name).get(), created.Put()),
                        "The Plenara folder cannot be created", 40);
        // The last field marks the folder as made by the wizard, so that a failed or cancelled
        // copy drops it from target_.
        target_ = {created, EntryIdOf(created.Get()), StoreIdOf(created.Get()), true};
    }
    // Only Cancel stays on screen during the copy. The result area stays hidden until ShowResult
    // shows it.
    help_->hide();
    back_->hide();
    next_->hide();
    step5_->hide();
    steps_->setCurrentIndex(3);
    // While this is set, Cancel, Esc and closing the window only ask the copy to stop.
    copying_ = true;
    // A stop asked for in an earlier run must not end this one.
    cancelRequested_ = false;
    WizardCopy copy(services_.merge, target_, services_.addFoldersToKorrel);
    outcome_ = copy.CopyAll(
        Rows(), iColorSchema_, userText_,
        [this](int done, int total) {
            // The range is set on each call because only the copy knows the total.
            progress_->setRange(0, total);
            progress_->setValue(done);
            if (observer_) observer_(done, total);
            // repaint draws the bar at once, because the copy holds the user-interface thread
            // until it ends.
            progress_->repaint();
        },
        [this] { return cancelRequested_; });
    copying_ = false;
    // A folder that is made but not yet registered is there all the same (registration is
    // tried again at the next start): it is shown as made, with a note.
    bSuccess_ = outcome_ == WizardCopy::Outcome::kDone || outcome_ == WizardCopy::Outcome::kNotRegistered;
    if (outcome_ == WizardCopy::Outcome::kUndone || outcome_ == WizardCopy::Outcome::kCancelled) {
        // A chosen target stays. A created one is dropped from target_ because the copy removed
        // it.
        if (target_.createdByWizard) target_ = {};
    }
    // Goes straight to the result without Next. LoadStep's default case shows it, and its return
    // value is not used here.
    iStep_ = 5;
    LoadStep();
}

void FrmWizard::ShowResult() {
    // From here on, Finish (or closing the window) is the only way out.
    cancel_->hide();
    finish_->show();
    finish_->setDefault(true);
    copyLabel_->hide();
    progress_->hide();
    step5_->show();
    steps_->setCurrentIndex(3);
    folderPath_->setVisible(bSuccess_);
    if (bSuccess_) {
        std::string where = ShownPath(target_.folder.Get());
        // A folder that is not registered is still shown as made, with the note under its path.
        if (outcome_ == WizardCopy::Outcome::kNotRegistered) where += "\n\n" + Text("notregistered");
        folderPath_->setText(QString::fromStdString(where));
        return;
    }
    // Cancelled gives "cancelled" and "undone"; undone gives "faild" and "undone"; any other
    // failure gives "faild" alone.
    std::string text = Text("faild");
    if (outcome_ == WizardCopy::Outcome::kCancelled)
        text = Text("cancelled") + "\n\n" + Text("undone");
    else if (outcome_ == WizardCopy::Outcome::kUndone)
        text += "\n\n" + Text("undone");
    result_->setFont(font());  // a message, no heading
    result_->setText(QString::fromStdString(text));
    open_->hide();
    // The control named "Label10" is hidden together with the open checkbox, because there is no
    // folder to open.
    findChild<QLabel*>("Label10")->hide();
}

void FrmWizard::Add() {
    long line = 10;
    try {
        PickedFolders picked = services_.merge.dialogs->SelectFolder(true);
        // A null pick means the dialog was left without a choice. AddFolder checks each picked
        // folder, and null entries are skipped.
        if (!picked) return;
        for (const auto& folder : *picked)
            if (folder) AddFolder(folder.Get());
    } catch (const std::exception& error) {
        services_.host.LogException(error, "frmWizard_cmdAdd_Click()", line, LineComment(line));
    }
}

void FrmWizard::AddFolder(rdo::IRDOFolder* folder) {
    const std::string name = FolderText(folder, &rdo::IRDOFolder::get_Name);
    const std::string entryId = EntryIdOf(folder), storeId = StoreIdOf(folder);
    // The checks run in this order, and each refusal is shown with Tell, under the folder's name,
    // instead of adding a row. Tell returns void, so `return Tell(...)` is allowed.
    if (!HoldsAppointments(folder)) return Tell(Text("msgbox1"), name);
    if (services_.merge.database.IsGroupFolder(entryId, storeId))
        return Tell(Text("msgbox2a") + name + Text("msgbox2b"), name);
    if (IsListed(entryId)) return Tell(Text("msgbox3"), name);
    if (entryId == target_.entryId) return Tell(Text("msgbox4"), name);  // the chosen target
    com::ComPtr<rdo::IRDOFolder> calendar;
    // Only the default calendar's name is used here, as the second input of ProposedUserName. If
    // the call fails, a null folder is passed to FolderText.
    services_.merge.session->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put());
    // Passing list_ to the constructor appends the row. Every new source starts with the "tpUser"
    // type text.
    auto* row = new QTreeWidgetItem(list_, {QString::fromStdString(name),
                                            QString::fromStdString(ProposedUserName(name, FolderText(calendar.Get(), &rdo::IRDOFolder::get_Name))),
                                            QString::fromStdString(Text("tpUser"))});
    // The key and tag roles keep the source's EntryID and StoreID. IsListed compares new folders
    // against them.
    row->setData(0, kMemberKeyRole, QString::fromStdString(entryId));
    row->setData(0, kMemberTagRole, QString::fromStdString(storeId));
    row->setToolTip(0, QString::fromStdString(FolderText(folder, &rdo::IRDOFolder::get_FolderPath)));
    const int rows = list_->topLevelItemCount();
    // A colour is given only after the user has chosen the "my colours" schema in ColorFocus;
    // otherwise the row gets the no-colour picture.
    SetRowPicture(row, bSchemaChosen_ && iColorSchema_ == kSchemaMyColors && rows < kMaxColoredRows ? rows + 1
                                                                                                   : kNoColorPicture);
    next_->setEnabled(true);
    list_->setFocus();
    // Selects the first row, not the one just added.
    ClickRow(1);
}

void FrmWizard::Remove() {
    // Deleting a QTreeWidgetItem also takes it out of its tree. No row stays selected, so the
    // settings are hidden.
    if (QTreeWidgetItem* row = SelectedRow()) delete row;
    if (list_->topLevelItemCount() == 0) next_->setEnabled(false);
    settings_->hide();
    remove_->setEnabled(false);
}

void FrmWizard::ClickRow(int number) {
    try {
        QTreeWidgetItem* row = list_->topLevelItem(number - 1);
        if (row == nullptr) return;
        // filling_ stops SetRowName and SetRowColor from writing the row's own values back while
        // the controls are filled from it.
        filling_ = true;
        list_->setCurrentItem(row);
        settings_->show();
        remove_->setEnabled(true);
        name_->setText(row->text(1));
        // The type column is compared with the user option's caption, ignoring case; anything else
        // counts as a resource.
        const bool user = row->text(2).compare(QString::fromStdString(userText_), Qt::CaseInsensitive) == 0;
        // filling_ is cleared here so that SetRowType writes the checked option's caption into the
        // row's type column.
        filling_ = false;
        // Choosing the option writes its text into the row, as a click on it does.
        (user ? optUser_ : optRes_)->setChecked(true);
        SetRowType(user);
        filling_ = true;
        // The picture number minus 1 is the colour list's entry: picture 1 ("none") is entry 0.
        color_->setCurrentIndex(row->data(0, kMemberPictureRole).toInt() - 1);
        filling_ = false;
    } catch (const std::exception& error) {
        // Cleared again so that an error does not leave the setters blocked.
        filling_ = false;
        services_.host.LogException(error, "frmWizard_lvFolders_ItemClick()", 10, LineComment(10));
    }
}

void FrmWizard::SetRowName(const std::string& name) {
    // These setters handle the settings controls: they change the selected row, but not while the
    // form fills the controls itself.
    if (QTreeWidgetItem* row = SelectedRow(); row && !filling_) row->setText(1, QString::fromStdString(name));
}

void FrmWizard::SetRowType(bool user) {
    if (QTreeWidgetItem* row = SelectedRow(); row && !filling_)
        row->setText(2, QString::fromStdString(user ? userText_ : Text("optRes")));
}

void FrmWizard::SetRowColor(int comboIndex) {
    // Index -1 (an empty colour list) is ignored; otherwise entry i becomes picture i + 1.
    if (QTreeWidgetItem* row = SelectedRow(); row && !filling_ && comboIndex >= 0) SetRowPicture(row, comboIndex + 1);
}

void FrmWizard::ColorFocus() {
    // The schema is asked for only once, the first time the colour list gets the focus.
    if (bSchemaChosen_) return;
    bSchemaChosen_ = true;
    iColorSchema_ = services_.merge.dialogs->GetColorSchema(0);
    // With "my colours", the first ten rows get pictures 2 to 11 in list order, which replaces any
    // colour set before.
    if (iColorSchema_ == kSchemaMyColors)
        for (int i = 0; i < list_->topLevelItemCount() && i < kMaxColoredRows; ++i)
            SetRowPicture(list_->topLevelItem(i), i + 2);
    list_->setFocus();
    // Reselecting the row refreshes the colour list with the row's new picture.
    if (QTreeWidgetItem* row = SelectedRow()) ClickRow(list_->indexOfTopLevelItem(row) + 1);
}

void FrmWizard::Browse() {
    PickedFolders picked = services_.merge.dialogs->SelectFolder(false);
    // A single folder is picked; a cancelled, empty or null choice changes nothing.
    if (!picked || picked->empty() || !picked->front()) return;
    com::ComPtr<rdo::IRDOFolder> folder = picked->front();
    if (RefusedAsTarget(folder.Get(), "Plenara", true)) return;
    com::ComPtr<rdo::IRDOFolder> reopened;
    const std::string entryId = EntryIdOf(folder.Get()), storeId = StoreIdOf(folder.Get());
    // The folder is opened again from its IDs through the session. If that fails, the choice is
    // dropped without a message.
    if (com::FAILED(services_.merge.session->GetFolderFromID(com::Bstr(entryId).get(),
                                                             com::Variant(storeId.c_str()).get(), reopened.Put())))
        return;
    path_->setText(QString::fromStdString(ShownPath(reopened.Get())));
    // false: a folder the user chose is never removed after a failed copy.
    target_ = {reopened, entryId, storeId, false};
    next_->setEnabled(true);
}

// The checks of a chosen target; with `askWhenFull` a folder holding items is offered with a
// question (No refuses it), otherwise refused.
bool FrmWizard::RefusedAsTarget(rdo::IRDOFolder* folder, const std::string& title, bool askWhenFull) {
    const std::string entryId = EntryIdOf(folder), storeId = StoreIdOf(folder);
    // The comma operator shows the message and then returns true.
    if (!HoldsAppointments(folder)) return Tell(Text("msgbox1"), title), true;
    if (services_.merge.database.IsGroupFolder(entryId, storeId)) {
        Tell(Text("msgbox2a") + FolderText(folder, &rdo::IRDOFolder::get_Name) + Text("msgbox2b"), title);
        return true;
    }
    if (IsListed(entryId)) return Tell(Text("msgbox4"), title), true;
    if (services_.merge.database.IsFolder(entryId, storeId)) return Tell(Text("msgbox5"), title), true;
    com::ComPtr<rdo::IRDOItems> items;
    com::LONG count = 0;
    // If the items or their count cannot be read, the folder counts as empty and is accepted.
    if (com::SUCCEEDED(folder->get_Items(items.Put())) && com::SUCCEEDED(items->get_Count(&count)) && count > 0) {
        if (!askWhenFull) return true;
        // Any answer but Yes refuses the folder.
        return services_.host.prompt.Ask(PromptRequest{Text("msgbox6"), title, PromptButtons::kYesNo,
                                                       PromptIcon::kInformation}) != PromptAnswer::kYes;
    }
    return false;
}

// The panel's selected folder when it can be the target: it holds appointments, is no Plenara
// folder, not the default calendar, not a listed source and no source of another Plenara folder.
com::ComPtr<rdo::IRDOFolder> FrmWizard::GetSelectedFolder() {
    try {
        if (!services_.panelSelection) return {};
        com::ComPtr<rdo::IRDOFolder> folder = services_.panelSelection();
        if (!folder) return {};
        const std::string entryId = EntryIdOf(folder.Get()), storeId = StoreIdOf(folder.Get());
        com::ComPtr<rdo::IRDOFolder> calendar;
        services_.merge.session->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put());
        // Unlike Browse, this also refuses the default calendar, and a folder holding items is not
        // refused.
        if (!HoldsAppointments(folder.Get()) || services_.merge.database.IsGroupFolder(entryId, storeId) ||
            entryId == EntryIdOf(calendar.Get()) || IsListed(entryId) ||
            services_.merge.database.IsFolder(entryId, storeId))
            return {};
        return folder;
    } catch (const std::exception& error) {
        // An error is logged and treated as no selection, so step 3 falls back to the proposal.
        services_.host.LogException(error, "frmWizard_GetSelectedFolder()", 10, LineComment(10));
        return {};
    }
}

void FrmWizard::Finish() {
    long line = 10;
    try {
        // After a failure, Finish only closes the wizard.
        if (bSuccess_) {
            // The wizard is hidden first, so that it is out of the way before the folder is shown
            // in desk.
            hide();
            DebugLog(services_.host, 0, "Pressed finish in wizard");
            line = 20;
            if (open_->isChecked() && services_.showFolder) services_.showFolder(target_.entryId, target_.storeId);
            // Lets pending events run before the form closes.
            DoEvents();
        }
    } catch (const std::exception& error) {
        services_.host.LogException(error, "frmWizard_cmdFinish_Click()", line, LineComment(line));
    }
    // The form closes in every case, even after an error.
    Unload();
}

// Cancel closes the wizard in steps 1 to 3; during the copy it stops the copy after the item
// at hand, which then removes what it made.
void FrmWizard::Cancel() {
    if (copying_) {
        // The copy checks this flag after each item. Turning off the button keeps the request from
        // being made twice.
        cancelRequested_ = true;
        cancel_->setEnabled(false);
        return;
    }
    Unload();
}

// Esc goes through Cancel, so it cannot close the form during the copy.
void FrmWizard::reject() { Cancel(); }

void FrmWizard::closeEvent(QCloseEvent* event) {
    if (copying_) {
        // The window stays open until the copy has stopped and removed what it made.
        event->ignore();
        Cancel();
        return;
    }
    QDialog::closeEvent(event);
}

void FrmWizard::Unload() {
    // The target is forgotten and the form closes with Rejected, the same way after Finish as
    // after Cancel.
    target_ = {};
    done(QDialog::Rejected);
}

}  // namespace plenara
