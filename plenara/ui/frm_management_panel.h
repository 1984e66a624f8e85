// frmManagementPanel: every calendar folder of every store in a tree; for a Plenara folder its
// members (source calendar, name, type, colour), which the user adds, removes and changes, its
// colour schema, Save, deleting the Plenara folder, and the creation wizard. Edits are kept in
// the panel until Save (or a Yes when leaving the folder or closing the panel).
//
// Modeless; user-interface thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "outlook/rdo.h"
#include "ui/member_widgets.h"
#include "ui/panel_members.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace plenara {

struct MergeContext;

struct PanelServices {
    Host& host;
    MergeContext& merge;
    // The EntryID of the folder desk's active window shows when it holds appointments; "" when
    // desk does not run or shows another kind of folder.
    std::function<std::string()> deskFolder;
    // Lets the merge engines go of a Plenara folder that is deleted.
    std::function<void(const std::string& entryId)> detachFromEngines;
};

class FrmManagementPanel : public QDialog {
  public:
    explicit FrmManagementPanel(PanelServices services, QWidget* parent = nullptr);
    ~FrmManagementPanel() override;

    // Init: fills the tree, shows the panel and selects desk's calendar or the first Plenara
    // folder.
    void Init();

    // The commands, also for tests that drive the panel without a person.
    void FillTree();
    bool SelectFolder(const std::string& entryId);  // a node click on the folder's node
    void ClickRow(int row);
    void SetRowName(const std::string& name);
    void SetRowType(bool user);
    void SetRowColor(int comboIndex);
    void Add();
    void Remove();
    void Colours();
    void Save();
    void Delete();
    void StartWizard();
    void Close();
    void Help();

    QTreeWidget* tree() const { return tree_; }
    std::vector<PanelRow> Rows() const;
    bool dirty() const;
    short colorSchema() const { return iColorSchema_; }
    // The folder of the selected node (for a wizard started from the panel); null for none.
    com::ComPtr<rdo::IRDOFolder> SelectedFolder() const;
    const std::string& currentFolder() const { return current_.entryId; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;  // Esc closes as Close does

  private:
    void OnNodeClicked(QTreeWidgetItem* node);
    void LoadFolderInfo(std::string entryId, std::string storeId);  // by value: it replaces current_
    void ShowRows(const std::vector<PanelRow>& rows);
    void AddRow(const PanelRow& row);
    void MarkDirty();
    bool AskToSave();  // msgbox4 when there are unsaved changes; false when the user said No
    void SaveChanges();
    PlenaraFolderMembers Members() const;
    std::string Text(const char* key) const;
    QTreeWidgetItem* SelectedRow() const;
    void LayOut();

    PanelServices services_;
    struct Current {
        com::ComPtr<rdo::IRDOFolder> folder;  // oCurFolder
        std::string entryId, storeId;
    } current_;
    short iColorSchema_ = 3;
    bool bSchemaChanged_ = false;
    bool filling_ = false;  // set while the panel fills the tree or a row's settings
    bool busy_ = false;     // set while a save or a delete runs

    QTreeWidget* tree_ = nullptr;  // FolderTree
    QLabel* title_ = nullptr;      // Label1
    QStackedWidget* right_ = nullptr;  // the explanation, or Frame1 for a Plenara folder
    QTreeWidget* list_ = nullptr;
    MemberSettings settings_;
    QPushButton *save_ = nullptr, *remove_ = nullptr;
};

}  // namespace plenara
