// frmSelectFolder: every folder of every store of the profile as a tree (FolderTree), from
// which the user picks one folder, or with check boxes several. The New button creates a
// subfolder under the selected folder (frmNewFolder), which appears selected in the tree.
//
// User-interface thread only.
#pragma once

#include <QDialog>
#include <string>

#include "outlook/rdo.h"
#include "ui/dialogs.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace plenara {

struct Host;
class CDatabase;
struct FolderNode;

// What a FolderTree node holds besides its text: the EntryID (key), the StoreID (tag) and its
// image's index in frmMain.Icons.
inline constexpr int kFolderKeyRole = Qt::UserRole;
inline constexpr int kFolderTagRole = Qt::UserRole + 1;
inline constexpr int kFolderImageRole = Qt::UserRole + 2;

class FrmSelectFolder : public QDialog {
  public:
    // Loading the form: check boxes with `multiSelect`, the texts of the language file, top-most.
    FrmSelectFolder(Host& host, CDatabase& database, rdo::IRDOSession* session, bool multiSelect,
                    QWidget* parent = nullptr);

    // Fills the tree and shows the dialog modally: the folders picked, nullopt when it was
    // cancelled. Errors are logged ("frmSelectFolder_SelectFolder()") and give nullopt.
    PickedFolders SelectFolder();

    // The steps of the form, also for tests that drive it without a person.
    void FillTree();
    void OK();
    void New();
    void Help();
    // A double-click on the selected node with check boxes: its new check mark goes to its
    // whole subtree, and the node is expanded.
    void ToggleSubtree(QTreeWidgetItem* node);

    QTreeWidget* tree() const { return tree_; }
    QTreeWidgetItem* FindNode(const std::string& key) const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QTreeWidgetItem* SelectedNode() const;
    QTreeWidgetItem* AddNode(const FolderNode& folder, QTreeWidgetItem* parent);
    com::ComPtr<rdo::IRDOFolder> OpenNode(QTreeWidgetItem* node, long line) const;

    Host& host_;
    CDatabase& database_;
    rdo::IRDOSession* session_;
    const bool multiSelect_;  // bMultiSelect
    PickedFolders result_;
    QTreeWidget* tree_;
    bool changingChecks_ = false;  // set while the form itself changes check marks
};

// frmSelectFolder.SelectFolder with bMultiSelect = `multiSelect`.
PickedFolders SelectFolder(Host& host, CDatabase& database, rdo::IRDOSession* session,
                           bool multiSelect, QWidget* parent);

}  // namespace plenara
