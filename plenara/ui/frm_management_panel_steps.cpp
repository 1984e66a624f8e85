// The management panel's commands on a Plenara folder's members; the controls are made in
// frm_management_panel.cpp, the members are loaded and stored by PlenaraFolderMembers.
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTreeWidget>

#include "app/event_pump.h"
#include "app/host.h"
#include "app/host_error.h"
#include "app/language.h"
#include "app/window.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"
#include "ui/dialogs.h"
#include "ui/frm_management_panel.h"
#include "ui/wizard_rows.h"

namespace plenara {
namespace {

// Two more item roles after the picture role from the member widgets: whether a row is not yet
// stored, and its PanelRow::State. Rows reads both back.
constexpr int kNewRole = kMemberPictureRole + 1;
constexpr int kStateRole = kMemberPictureRole + 2;
// Indices of right_'s pages, in the order LayOut adds them.
constexpr int kExplanationPage = 0;
constexpr int kMembersPage = 1;

}  // namespace

// Builds a fresh PlenaraFolderMembers on each call, bound to the folder current_ names at that
// moment, so Load, Save and Delete act on whatever folder is current then.
PlenaraFolderMembers FrmManagementPanel::Members() const {
    PanelTexts texts{Text("tpUser"), Text("tpRes"), Text("optUser"), Text("Progress"), Text("Progress2")};
    return PlenaraFolderMembers(services_.merge, current_.entryId, current_.storeId, std::move(texts));
}

// Save's enabled state is the only record of unsaved changes: edits enable it, while loading,
// saving and Close disable it.
bool FrmManagementPanel::dirty() const { return save_->isEnabled(); }

// Ignored while filling_ is set, so filling the settings from a row does not count as an edit.
void FrmManagementPanel::MarkDirty() {
    if (!filling_) save_->setEnabled(true);
}

QTreeWidgetItem* FrmManagementPanel::SelectedRow() const { return list_->currentItem(); }

void FrmManagementPanel::LoadFolderInfo(std::string entryId, std::string storeId) {
    // Records the step reached, for the log when an exception escapes.
    long line = 10;
    // Nothing of the folder shown before stays, also when this one cannot be opened.
    current_ = {};
    list_->clear();
    save_->setEnabled(false);
    right_->setCurrentIndex(kExplanationPage);
    try {
        // A node without a StoreID leaves current_ empty and the explanation page up, so Save and
        // Delete return at once for it.
        if (storeId.empty()) return;
        line = 20;
        CheckRedemption(services_.merge.session->GetFolderFromID(com::Bstr(entryId).get(),
                                                                 com::Variant(storeId.c_str()).get(),
                                                                 current_.folder.Put()),
                        "The folder cannot be opened", line);
        current_.entryId = entryId;
        current_.storeId = storeId;
        title_->setText(QString::fromStdString(Text("Label1") +
                                               FolderText(current_.folder.Get(), &rdo::IRDOFolder::get_Name)));
        settings_.frame->hide();
        remove_->setEnabled(false);
        line = 40;
        // A calendar that is not a Plenara folder stops here, with its title shown over the
        // explanation page.
        if (!services_.merge.database.IsGroupFolder(entryId, storeId)) return;
        right_->setCurrentIndex(kMembersPage);
        line = 50;
        ShowRows(Members().Load());
        // The stored schema is kept in iColorSchema_ until Save writes it back.
        iColorSchema_ = services_.merge.database.GetColorSchema(entryId, storeId);
    } catch (const std::exception& error) {
        services_.host.LogException(error, "frmManagementPanel_LoadFolderInfo()", line, LineComment(line));
    }
}

void FrmManagementPanel::ShowRows(const std::vector<PanelRow>& rows) {
    // Clearing first makes a second call replace the rows rather than add to them.
    list_->clear();
    for (const PanelRow& row : rows) AddRow(row);
}

// A member that cannot be opened is greyed, with the reason as its tooltip.
void FrmManagementPanel::AddRow(const PanelRow& row) {
    // Column 0 holds the folder's text, column 1 the member's name and column 2 the type text.
    // ClickRow and the SetRow commands rely on these positions.
    auto* item = new QTreeWidgetItem(list_, {QString::fromStdString(row.text), QString::fromStdString(row.userName),
                                             QString::fromStdString(row.typeText)});
    item->setData(0, kMemberKeyRole, QString::fromStdString(row.key));
    item->setData(0, kMemberTagRole, QString::fromStdString(row.tag));
    item->setData(0, kNewRole, row.isNew);
    item->setData(0, kStateRole, static_cast<int>(row.state));
    SetRowPicture(item, row.picture);
    if (row.state != PanelRow::State::kAvailable) {
        // kGone shows the text "gone"; any other state that is not available shows "unavailable".
        const QString why = QString::fromStdString(Text(row.state == PanelRow::State::kGone ? "gone" : "unavailable"));
        for (int column = 0; column < 3; ++column) {
            item->setForeground(column, palette().brush(QPalette::Disabled, QPalette::Text));
            item->setToolTip(column, why);
        }
    }
}

// Reads the rows back from the list in display order, the reverse of AddRow, so the names, types
// and colours edited in the list are what Save stores.
std::vector<PanelRow> FrmManagementPanel::Rows() const {
    std::vector<PanelRow> rows;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list_->topLevelItem(i);
        PanelRow row;
        row.key = item->data(0, kMemberKeyRole).toString().toStdString();
        row.text = item->text(0).toStdString();
        row.userName = item->text(1).toStdString();
        row.typeText = item->text(2).toStdString();
        row.tag = item->data(0, kMemberTagRole).toString().toStdString();
        row.picture = item->data(0, kMemberPictureRole).toInt();
        row.isNew = item->data(0, kNewRole).toBool();
        row.state = static_cast<PanelRow::State>(item->data(0, kStateRole).toInt());
        rows.push_back(std::move(row));
    }
    return rows;
}

// number is 1-based. 0 or a number past the end does nothing, because topLevelItem returns null
// then.
void FrmManagementPanel::ClickRow(int number) {
    try {
        QTreeWidgetItem* row = list_->topLevelItem(number - 1);
        if (row == nullptr) return;
        list_->setCurrentItem(row);
        settings_.frame->show();
        // A member that cannot be opened shows its settings but disabled.
        settings_.frame->setEnabled(row->data(0, kStateRole).toInt() == static_cast<int>(PanelRow::State::kAvailable));
        remove_->setEnabled(true);
        // Filling the settings emits the same signals as editing. Save's state is taken here and
        // restored at the end, so merely clicking a row never marks the panel dirty.
        const bool wasDirty = dirty();
        filling_ = true;
        settings_.name->setText(row->text(1).trimmed());
        // The type is recognised by comparing column 2, ignoring case, with the optUser text of
        // the frmWizard section; any other text counts as a resource.
        const bool user = row->text(2).compare(QString::fromStdString(GetString(services_.host, "frmWizard", "optUser")),
                                               Qt::CaseInsensitive) == 0;
        filling_ = false;
        (user ? settings_.user : settings_.resource)->setChecked(true);
        // Also called directly, because checking a radio button that is already checked emits no
        // toggled signal. Its MarkDirty is undone at the end.
        SetRowType(user);
        // Picture numbers start at 1 and combo indices at 0: picture 3 selects index 2, and
        // SetRowColor adds the 1 back. setCurrentIndex emits no activated signal.
        settings_.color->setCurrentIndex(row->data(0, kMemberPictureRole).toInt() - 1);
        // Pending events run before Save's state is restored, so an edit signal they deliver is
        // undone too.
        DoEvents();
        save_->setEnabled(wasDirty);
    } catch (const std::exception& error) {
        services_.host.LogException(error, "frmManagementPanel_lvFolders_ItemClick()", 10, LineComment(10));
    }
}

void FrmManagementPanel::SetRowName(const std::string& name) {
    // Acts only on a selected row and never while filling_ is set.
    if (QTreeWidgetItem* row = SelectedRow(); row && !filling_) {
        row->setText(1, QString::fromStdString(name));
        MarkDirty();
    }
}

void FrmManagementPanel::SetRowType(bool user) {
    if (QTreeWidgetItem* row = SelectedRow(); row && !filling_) {
        row->setText(2, QString::fromStdString(Text(user ? "optUser" : "optRes")));
        MarkDirty();
    }
}

void FrmManagementPanel::SetRowColor(int comboIndex) {
    // An index of -1 means no entry is selected and is ignored.
    if (QTreeWidgetItem* row = SelectedRow(); row && !filling_ && comboIndex >= 0) {
        SetRowPicture(row, comboIndex + 1);
        MarkDirty();
    }
}

// Returns when the picker gives nothing. Otherwise each picked folder is skipped with a message
// when it holds no appointments or is itself a Plenara folder, and skipped silently when its
// EntryID is already a row, compared exactly. The loop stops at the first null entry. Save is
// enabled even when no row was added.
void FrmManagementPanel::Add() {
    try {
        PickedFolders picked = services_.merge.dialogs->SelectFolder(true);
        if (!picked) return;
        com::ComPtr<rdo::IRDOFolder> calendar;
        services_.merge.session->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put());
        const std::string calendarName = FolderText(calendar.Get(), &rdo::IRDOFolder::get_Name);
        for (const auto& folder : *picked) {
            if (!folder) break;
            const std::string name = FolderText(folder.Get(), &rdo::IRDOFolder::get_Name);
            const std::string entryId = FolderText(folder.Get(), &rdo::IRDOFolder::get_EntryID);
            const std::string storeId = FolderText(folder.Get(), &rdo::IRDOFolder::get_StoreID);
            if (!HoldsAppointments(folder.Get())) {
                services_.host.prompt.Ask({Text("msgbox1"), name, PromptButtons::kOk, PromptIcon::kInformation, true});
                continue;
            }
            if (services_.merge.database.IsGroupFolder(entryId, storeId)) {
                services_.host.prompt.Ask({Text("msgbox2"), name, PromptButtons::kOk, PromptIcon::kInformation, true});
                continue;
            }
            // The rows are read afresh on each pass, so a folder picked twice in one selection is
            // added only once.
            const std::vector<PanelRow> rows = Rows();
            if (std::any_of(rows.begin(), rows.end(), [&](const PanelRow& r) { return r.key == entryId; })) continue;
            PanelRow row;
            row.key = entryId;
            row.text = name;
            row.userName = ProposedUserName(name, calendarName);
            row.typeText = Text("tpUser");
            row.tag = storeId;
            row.isNew = true;  // not yet stored: the next save adds it
            AddRow(row);
        }
        save_->setEnabled(true);
    } catch (const std::exception& error) {
        services_.host.LogException(error, "frmManagementPanel_cmdAdd_Click()", 10, LineComment(10));
    }
}

void FrmManagementPanel::Remove() {
    // Only the list changes here; the next save stores the removal. Without a selected row nothing
    // is deleted, yet Save is still enabled.
    if (QTreeWidgetItem* row = SelectedRow()) delete row;
    remove_->setEnabled(false);
    save_->setEnabled(true);
    settings_.frame->hide();
}

void FrmManagementPanel::Colours() {
    // The dialog starts from the stored schema, not from an earlier unsaved choice, and Save is
    // enabled even when the schema is unchanged.
    iColorSchema_ = services_.merge.database.GetColorSchema(current_.entryId, current_.storeId);
    iColorSchema_ = services_.merge.dialogs->GetColorSchema(iColorSchema_);
    save_->setEnabled(true);
}

void FrmManagementPanel::Save() { SaveChanges(); }

bool FrmManagementPanel::AskToSave() {
    // True only for Yes.
    return services_.host.prompt.Ask({Text("msgbox4"), "Plenara", PromptButtons::kYesNo,
                                      PromptIcon::kInformation, true}) == PromptAnswer::kYes;
}

void FrmManagementPanel::SaveChanges() {
    // Does nothing while another save or delete runs, or when no folder is open.
    if (busy_ || !current_.folder) return;
    busy_ = true;
    save_->setEnabled(false);
    // The whole panel is disabled while Members().Save runs, because the save lets pending
    // messages run; busy_ meanwhile keeps Close from acting.
    setEnabled(false);
    std::vector<PanelRow> rows = Rows();
    Members().Save(rows, iColorSchema_, bSchemaChanged_);
    busy_ = false;
    setEnabled(true);
    OnTop(services_.host, this);
    // What is stored now, members that cannot be opened included.
    LoadFolderInfo(current_.entryId, current_.storeId);
}

void FrmManagementPanel::Delete() {
    if (busy_ || !current_.folder) return;
    long line = 10;
    try {
        std::string question = Text("msgbox5");
        // msgbox5 must contain #folder#. Without it an error is thrown and logged, and nothing is
        // deleted.
        const size_t at = question.find("#folder#");
        if (at == std::string::npos)
            throw HostError(ErrorInfo{5, "The question msgbox5 has no #folder#", "Plenara", line});
        // 8 is the length of "#folder#": "Delete #folder#?" with the folder Team becomes "Delete
        // Team?".
        question.replace(at, 8, FolderText(current_.folder.Get(), &rdo::IRDOFolder::get_Name));
        if (services_.host.prompt.Ask({question, "Plenara", PromptButtons::kYesNo, PromptIcon::kInformation, true}) !=
            PromptAnswer::kYes)
            return;
        line = 20;
        // Set around the deletion so that Close, Save and another Delete wait for it; the catch
        // clears it as well.
        busy_ = true;
        Members().DeletePlenaraFolder(current_.folder.Get(), services_.detachFromEngines);
        busy_ = false;
        line = 50;
        // The deleted folder must not stay current while the tree is rebuilt. The default calendar
        // is then selected and loaded; if it has no node, nothing is loaded.
        current_ = {};
        FillTree();
        com::ComPtr<rdo::IRDOFolder> calendar;
        CheckRedemption(services_.merge.session->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put()),
                        "The default calendar cannot be opened", line);
        SelectFolder(FolderText(calendar.Get(), &rdo::IRDOFolder::get_EntryID));
    } catch (const std::exception& error) {
        busy_ = false;
        services_.host.LogException(error, "frmManagement_cmdDelete_Click()", line, LineComment(line));
    }
}

void FrmManagementPanel::StartWizard() {
    // The wizard runs modally, and the tree is rebuilt afterwards whether or not it ran. The
    // folder shown before is selected and loaded again if it still has a node, with pending edits
    // offered for saving first.
    if (services_.merge.dialogs) services_.merge.dialogs->ShowWizardModal(true);
    const std::string shown = current_.entryId;
    FillTree();
    if (!shown.empty()) SelectFolder(shown);
}

}  // namespace plenara
