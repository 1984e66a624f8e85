/*
 * Shows every folder as a tree and returns the folders picked, opened through the session.
 * FillTree loads the nodes from ReadFolderTree, and AddNode stores each node's EntryID, StoreID
 * and image index in item data roles, keeping children sorted. OK opens each chosen node with
 * GetFolderFromID into result_ and then accepts. SelectFolder clears result_ first, so Cancel
 * gives nullopt. New runs frmNewFolder under the selected node and inserts the created folder.
 * changingChecks_ stops itemChanged from moving the selection while the form sets check marks
 * itself.
 */
#include "ui/frm_select_folder.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "app/help.h"
#include "app/host.h"
#include "app/language.h"
#include "app/window.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "ui/folder_tree.h"
#include "ui/frm_new_folder.h"
#include "ui/image_lists.h"

namespace plenara {
namespace {

constexpr char kHelpTopic[] = "Create_new_Plenara.htm";

QString ToQt(const std::string& text) {
    return QString::fromStdString(text);
}

// The caller's line goes into the error, so the log names the step where nothing was selected.
HostError NoSelection(long line) {
    return HostError(ErrorInfo{91, "Object variable not set", "Plenara", line});
}

// Column 0 only; with Qt::DisplayRole this is the node's text.
std::string Data(const QTreeWidgetItem* node, int role) {
    return node->data(0, role).toString().toStdString();
}

// CheckAll / UncheckAll: the node and every node below it.
void SetCheckBelow(QTreeWidgetItem* node, Qt::CheckState state) {
    // Recursive, one level per tree level; the node itself changes before its children.
    node->setCheckState(0, state);
    for (int i = 0; i < node->childCount(); ++i)
        SetCheckBelow(node->child(i), state);
}

QPushButton* Button(QWidget* form, const char* name, const QString& text) {
    // Parented to the form, so the button is destroyed with it.
    auto* button = new QPushButton(text, form);
    button->setObjectName(name);
    return button;
}

}  // namespace

FrmSelectFolder::FrmSelectFolder(Host& host, CDatabase& database, rdo::IRDOSession* session,
                                 bool multiSelect, QWidget* parent)
    : QDialog(parent),
      host_(host),
      database_(database),
      session_(session),
      multiSelect_(multiSelect),
      tree_(new QTreeWidget(this)) {
    setObjectName("frmSelectFolder");
    setWindowTitle("Plenara" + ToQt(GetString(host, "frmSelectFolder", "Caption")));
    auto* label = new QLabel(ToQt(GetString(host, "frmSelectFolder", "Label1")), this);
    label->setObjectName("Label1");
    // The label's mnemonic moves the focus to the tree.
    label->setBuddy(tree_);
    tree_->setObjectName("FolderTree");
    tree_->setHeaderHidden(true);
    // With single selection, SelectedNode sees at most one node.
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setUniformRowHeights(true);
    // With check boxes a double-click marks a subtree instead of folding the node.
    tree_->setExpandsOnDoubleClick(!multiSelect_);
    // Routes the tree's events through eventFilter below.
    tree_->installEventFilter(this);

    QPushButton* ok = Button(this, "cmdOK", ToQt(GetString(host, "frmSelectFolder", "cmdOK")));
    QPushButton* cancel =
        Button(this, "cmdCancel", ToQt(GetString(host, "frmSelectFolder", "cmdCancel")));
    QPushButton* create =
        Button(this, "cmdNew", ToQt(GetString(host, "frmSelectFolder", "cmdNew")));
    QPushButton* help =
        Button(this, "cmdHelp", ToQt(GetString(host, "frmSelectFolder", "cmdHelp")));
    ok->setDefault(true);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addSpacing(12);
    buttons->addWidget(create);
    buttons->addStretch();
    buttons->addWidget(help);
    auto* body = new QHBoxLayout;
    body->addWidget(tree_, 1);
    body->addLayout(buttons);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addLayout(body, 1);
    resize(460, 440);

    connect(ok, &QPushButton::clicked, this, [this] { OK(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(create, &QPushButton::clicked, this, [this] { New(); });
    connect(help, &QPushButton::clicked, this, [this] { Help(); });
    // itemChanged fires for any data change, a check mark included. Only changes the user makes
    // (changingChecks_ false) move the current item.
    connect(tree_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* node) {
        if (!changingChecks_) tree_->setCurrentItem(node);  // checking a node selects it
    });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* node) {
        // Acts only with check boxes, and only on the node that is already selected.
        if (multiSelect_ && node == SelectedNode()) ToggleSubtree(node);
    });
    OnTop(host_, this);
}

PickedFolders FrmSelectFolder::SelectFolder() {
    try {
        // Without this reset, a cancelled second run would return the folders of the first.
        result_.reset();
        FillTree();
        // result_ is filled only by OK, so Cancel, Esc or a failed OK all leave nullopt.
        exec();
        return result_;
    } catch (const std::exception& error) {
        host_.LogException(error, "frmSelectFolder_SelectFolder()", 10, LineComment(10));
        return std::nullopt;
    }
}

void FrmSelectFolder::FillTree() {
    try {
        // Set for the whole rebuild so that adding nodes cannot change the current item.
        changingChecks_ = true;
        tree_->clear();
        for (const FolderNode& store : ReadFolderTree(host_, database_, session_))
            AddNode(store, nullptr);
        changingChecks_ = false;
        // The first store is preselected, so OK works without a click.
        if (tree_->topLevelItemCount() > 0) tree_->setCurrentItem(tree_->topLevelItem(0));
    } catch (const std::exception& error) {
        // Cleared on failure too; otherwise checking a node would never select it again.
        changingChecks_ = false;
        host_.LogException(error, "frmSelectFolder_FillTree()", 10, LineComment(10));
    }
}

QTreeWidgetItem* FrmSelectFolder::AddNode(const FolderNode& folder, QTreeWidgetItem* parent) {
    // The unique_ptr owns the node until release hands it to the tree, so a throw before that
    // frees it.
    auto node = std::make_unique<QTreeWidgetItem>();
    const QString text = QString::fromStdString(folder.text);
    node->setText(0, text);
    node->setIcon(0, images::Icon(folder.image));
    node->setData(0, kFolderKeyRole, QString::fromStdString(folder.key));
    node->setData(0, kFolderTagRole, QString::fromStdString(folder.tag));
    node->setData(0, kFolderImageRole, folder.image);
    if (multiSelect_) node->setCheckState(0, Qt::Unchecked);
    QTreeWidgetItem* added = node.get();
    if (parent == nullptr) {
        tree_->addTopLevelItem(node.release());
    } else {
        int at = 0;
        // Finds the first child the new text sorts before. For example, with children "A" and "C"
        // a new "B" stops at 1 and goes between them. Top-level nodes keep the order they were
        // read in.
        while (at < parent->childCount() &&
               !SortsBefore(folder.text, Data(parent->child(at), Qt::DisplayRole)))
            ++at;
        parent->insertChild(at, node.release());
    }
    // Children are added after the node has a place, and each is sorted among its own siblings.
    for (const FolderNode& child : folder.children)
        AddNode(child, added);
    // Set after the children exist.
    added->setExpanded(folder.expanded);
    return added;
}

QTreeWidgetItem* FrmSelectFolder::SelectedNode() const {
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    return selected.isEmpty() ? nullptr : selected.front();
}

QTreeWidgetItem* FrmSelectFolder::FindNode(const std::string& key) const {
    const QString wanted = QString::fromStdString(key);
    // Searches depth-first over every node, collapsed ones included; if the EntryID occurs twice,
    // the first match wins.
    for (QTreeWidgetItemIterator it(tree_); *it; ++it)
        if ((*it)->data(0, kFolderKeyRole).toString() == wanted) return *it;
    return nullptr;
}

com::ComPtr<rdo::IRDOFolder> FrmSelectFolder::OpenNode(QTreeWidgetItem* node, long line) const {
    com::ComPtr<rdo::IRDOFolder> folder;
    // A null session gives E_POINTER and is reported like any failed open.
    com::HRESULT hr =
        session_ == nullptr
            ? com::E_POINTER
            : session_->GetFolderFromID(com::Bstr(Data(node, kFolderKeyRole)).get(),
                                        com::Variant(Data(node, kFolderTagRole).c_str()).get(),
                                        folder.Put());
    // The HRESULT becomes the error number with the source "Redemption", and the caller's line
    // names the step.
    if (com::FAILED(hr))
        throw HostError(
            ErrorInfo{static_cast<long>(hr), "The folder cannot be opened", "Redemption", line});
    return folder;
}

void FrmSelectFolder::OK() {
    long line = 10;
    try {
        std::vector<com::ComPtr<rdo::IRDOFolder>> folders;
        if (multiSelect_) {
            line = 20;
            // Opens every checked node in tree order, hidden ones included. One failed open aborts
            // the whole OK, and the dialog stays open. With nothing checked, an empty list is
            // accepted.
            for (QTreeWidgetItemIterator it(tree_); *it; ++it)
                if ((*it)->checkState(0) == Qt::Checked) folders.push_back(OpenNode(*it, line));
        } else {
            line = 30;
            QTreeWidgetItem* node = SelectedNode();
            if (node == nullptr) throw NoSelection(line);
            folders.push_back(OpenNode(node, line));
        }
        // Assigned only after every folder has opened, so a failure leaves result_ as it was.
        result_ = std::move(folders);
        accept();
    } catch (const std::exception& error) {
        // The name is the one the program's log has always shown for this button.
        host_.LogException(error, "frmSelectColorSchema_cmdOK_Click()", line, LineComment(line));
    }
}

void FrmSelectFolder::New() {
    long line = 10;
    try {
        QTreeWidgetItem* parent = SelectedNode();
        if (parent == nullptr) throw NoSelection(line);
        FrmNewFolder form(host_, session_, this);
        std::string entryId =
            form.NewFolder(Data(parent, kFolderKeyRole), Data(parent, kFolderTagRole));
        // The focus returns to the tree after the child dialog closes.
        tree_->setFocus();
        line = 20;
        // An empty EntryID or no created folder means nothing was made, and the tree stays
        // unchanged.
        if (entryId.empty() || !form.created()) return;
        // The new node is sorted among the parent's children by AddNode and then shown selected.
        QTreeWidgetItem* added = AddNode(NodeOfFolder(form.created().Get()), parent);
        parent->setExpanded(true);
        tree_->setCurrentItem(added);
        tree_->scrollToItem(added);
    } catch (const std::exception& error) {
        host_.LogException(error, "frmSelectFolder_cmdNew_Click()", line, LineComment(line));
    }
}

void FrmSelectFolder::Help() {
    ShowHelpTopic(host_, this, kHelpTopic);
}

void FrmSelectFolder::ToggleSubtree(QTreeWidgetItem* node) {
    // The new state is the opposite of the node's own and goes to every node below it. For
    // example, an unchecked node with mixed children leaves all of them checked.
    const Qt::CheckState state = node->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked;
    changingChecks_ = true;
    SetCheckBelow(node, state);
    changingChecks_ = false;
    // Expanded so the changed marks are visible.
    node->setExpanded(true);
}

bool FrmSelectFolder::eventFilter(QObject* watched, QEvent* event) {
    // The selection stays visible when the tree loses the focus.
    if (watched == tree_ && event->type() == QEvent::FocusOut && tree_->currentItem() != nullptr)
        tree_->scrollToItem(tree_->currentItem());
    // The event is never consumed; the tree still handles the focus change.
    return QDialog::eventFilter(watched, event);
}

PickedFolders SelectFolder(Host& host, CDatabase& database, rdo::IRDOSession* session,
                           bool multiSelect, QWidget* parent) {
    // The form lives only for this call.
    FrmSelectFolder form(host, database, session, multiSelect, parent);
    return form.SelectFolder();
}

}  // namespace plenara
