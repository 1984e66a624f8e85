/*
 * Builds the management panel's window and drives its folder tree. LayOut makes every control once
 * and connects each signal to a command. Init fills the tree, shows the panel and loads the node
 * that ends up current. Every load of a folder goes through OnNodeClicked, which offers to save
 * pending edits before LoadFolderInfo replaces the folder shown. The flag filling_ is set around
 * every change of the current node made by the code, so the currentItemChanged handler loads
 * nothing then and the caller loads at most once. Close, the window's close button and Escape all
 * end in Close, which does nothing while busy_ is set.
 */
#include "ui/frm_management_panel.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/help.h"
#include "app/host.h"
#include "app/language.h"
#include "app/window.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "merge/merge_context.h"
#include "ui/image_lists.h"
#include "ui/panel_tree.h"

namespace plenara {
namespace {

// Serves both as the panel's object name and as the section in which Text and the member widgets
// look up their language texts.
constexpr char kSection[] = "frmManagementPanel";
// 9960 x 7140 twips at 15 twips to the pixel.
constexpr int kWidth = 664;
constexpr int kHeight = 476;
// What a folder node keeps: its EntryID (key) and StoreID (tag; empty but for calendars).
constexpr int kNodeKeyRole = Qt::UserRole;
// FindNode matches on the key role. SelectedFolder and OnNodeClicked hand the tag to the session
// as the StoreID.
constexpr int kNodeTagRole = Qt::UserRole + 1;

// Adds the node under parent, or at the tree's top level when parent is null, and then all its
// descendants depth first. The node's expansion is set only after its children have been added.
QTreeWidgetItem* AddNode(const FolderNode& folder, QTreeWidgetItem* parent, QTreeWidget* tree) {
    auto* node = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    node->setText(0, QString::fromStdString(folder.text));
    node->setData(0, kNodeKeyRole, QString::fromStdString(folder.key));
    node->setData(0, kNodeTagRole, QString::fromStdString(folder.tag));
    node->setIcon(0, images::Icon(folder.image));
    // A Plenara folder is recognised here only by its icon, and its name is shown in bold.
    if (folder.image == images::kIconPlenara) {
        QFont bold = node->font(0);
        bold.setBold(true);
        node->setFont(0, bold);
    }
    for (const FolderNode& child : folder.children) AddNode(child, node, tree);
    node->setExpanded(folder.expanded);
    return node;
}

// Walks every node, top level and nested, in tree order and returns the first whose key equals
// `key` ignoring case. Returns null when none does, which includes an empty tree.
QTreeWidgetItem* FindNode(QTreeWidget* tree, const std::string& key) {
    const QString wanted = QString::fromStdString(key);
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->data(0, kNodeKeyRole).toString().compare(wanted, Qt::CaseInsensitive) == 0) return *it;
    return nullptr;
}

}  // namespace

std::string FrmManagementPanel::Text(const char* key) const {
    return GetString(services_.host, kSection, key);
}

FrmManagementPanel::FrmManagementPanel(PanelServices services, QWidget* parent)
    : QDialog(parent), services_(std::move(services)) {
    setObjectName(kSection);
    // The caption text is appended directly to "Plenara", so any separator has to come from the
    // text itself.
    setWindowTitle(QString::fromStdString("Plenara" + Text("Caption")));
    LayOut();
    // The fixed size is at least 664 x 476, larger in any dimension where the layout needs more: a
    // hint of 700 x 400 gives 700 x 476.
    setFixedSize(sizeHint().expandedTo(QSize(kWidth, kHeight)));
}

FrmManagementPanel::~FrmManagementPanel() = default;

void FrmManagementPanel::LayOut() {
    auto text = [this](const char* key) { return QString::fromStdString(Text(key)); };
    // No button is an auto-default, so Enter never presses a button merely because it has or had
    // focus.
    auto button = [&](const char* name) {
        auto* b = Named(new QPushButton(text(name)), name);
        b->setAutoDefault(false);
        return b;
    };
    tree_ = Named(new QTreeWidget, "FolderTree");
    tree_->setHeaderHidden(true);
    tree_->setMinimumWidth(220);
    // A null node, as when the tree is cleared, is ignored, and nothing loads while filling_ is
    // set.
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* node) {
        if (node && !filling_) OnNodeClicked(node);
    });

    title_ = Named(new QLabel, "Label1");
    QFont bold = title_->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    title_->setFont(bold);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    auto* explanation = new QWidget;
    auto* label2 = Named(new QLabel(text("Label2")), "Label2");
    label2->setWordWrap(true);
    QPushButton* wizard = button("cmdWizard");
    connect(wizard, &QPushButton::clicked, this, &FrmManagementPanel::StartWizard);
    auto* explain = new QVBoxLayout(explanation);
    explain->addWidget(label2);
    explain->addWidget(wizard, 0, Qt::AlignLeft);
    explain->addStretch();

    auto* frame1 = Named(new QGroupBox(text("Frame1")), "Frame1");
    list_ = MakeMemberList(services_.host, kSection);
    connect(list_, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* row) { ClickRow(list_->indexOfTopLevelItem(row) + 1); });
    QPushButton* add = button("cmdAdd");
    remove_ = button("cmdRemove");
    QPushButton* colours = button("cmdColor");
    connect(add, &QPushButton::clicked, this, &FrmManagementPanel::Add);
    connect(remove_, &QPushButton::clicked, this, &FrmManagementPanel::Remove);
    connect(colours, &QPushButton::clicked, this, &FrmManagementPanel::Colours);
    settings_ = MakeMemberSettings(services_.host, kSection);
    // textEdited fires only for typing, not for setText, so filling the name box from a row does
    // not rename the row.
    connect(settings_.name, &QLineEdit::textEdited, this, [this](const QString& t) { SetRowName(t.toStdString()); });
    connect(settings_.color, QOverload<int>::of(&QComboBox::activated), this, &FrmManagementPanel::SetRowColor);
    // Each radio button reports only when it becomes checked, so one change of type runs
    // SetRowType once.
    connect(settings_.user, &QRadioButton::toggled, this, [this](bool on) { if (on) SetRowType(true); });
    connect(settings_.resource, &QRadioButton::toggled, this, [this](bool on) { if (on) SetRowType(false); });
    save_ = button("cmdSave");
    QPushButton* del = button("cmdDelete");
    connect(save_, &QPushButton::clicked, this, &FrmManagementPanel::Save);
    connect(del, &QPushButton::clicked, this, &FrmManagementPanel::Delete);
    auto* listButtons = new QVBoxLayout;
    for (QPushButton* b : {add, remove_, colours}) listButtons->addWidget(b);
    listButtons->addStretch();
    auto* listRow = new QHBoxLayout;
    listRow->addWidget(list_, 1);
    listRow->addLayout(listButtons);
    auto* saveRow = new QHBoxLayout;
    saveRow->addWidget(del);
    saveRow->addStretch();
    saveRow->addWidget(save_);
    auto* members = new QVBoxLayout(frame1);
    members->addLayout(listRow, 1);
    members->addWidget(settings_.frame);
    members->addLayout(saveRow);

    // The page order must match kExplanationPage (0) and kMembersPage (1) in the steps file.
    right_ = new QStackedWidget;
    right_->addWidget(explanation);
    right_->addWidget(frame1);
    auto* side = new QVBoxLayout;
    side->addWidget(title_);
    side->addWidget(line);
    side->addWidget(right_, 1);
    auto* top = new QHBoxLayout;
    top->addWidget(tree_, 2);
    top->addLayout(side, 3);

    QPushButton* help = button("cmdHelp");
    QPushButton* close = button("cmdClose");
    connect(help, &QPushButton::clicked, this, &FrmManagementPanel::Help);
    connect(close, &QPushButton::clicked, this, &FrmManagementPanel::Close);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(help);
    bottom->addStretch();
    bottom->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(bottom);
    // dirty() reads Save's enabled state, so disabling it here starts the panel with nothing to
    // save.
    save_->setEnabled(false);
    remove_->setEnabled(false);
    settings_.frame->hide();
}

void FrmManagementPanel::Init() {
    try {
        FillTree();
        show();
        OnTop(services_.host, this);
        // An empty deskFolder function counts as no folder shown.
        const std::string shown = services_.deskFolder ? services_.deskFolder() : "";
        // The node is selected under filling_ so that it does not load here. Whatever is current
        // afterwards, desk's folder or the first Plenara folder picked by FillTree, is loaded once
        // below.
        if (QTreeWidgetItem* node = shown.empty() ? nullptr : FindNode(tree_, shown)) {
            filling_ = true;
            tree_->setCurrentItem(node);
            filling_ = false;
        }
        tree_->setFocus();
        if (QTreeWidgetItem* node = tree_->currentItem()) OnNodeClicked(node);
    } catch (const std::exception& error) {
        services_.host.LogException(error, "frmManagemantPanel_Init()", 10, LineComment(10));
    }
}

// Rebuilds the tree from scratch. filling_ keeps both the clearing and the choice of the first
// Plenara folder from loading anything, so the caller decides what to load.
void FrmManagementPanel::FillTree() {
    filling_ = true;
    tree_->clear();
    const std::vector<FolderNode> folders = ReadPanelTree(services_.host, services_.merge.database, services_.merge.session);
    for (const FolderNode& store : folders) AddNode(store, nullptr, tree_);
    if (QTreeWidgetItem* first = FindNode(tree_, FirstPlenaraFolder(folders))) tree_->setCurrentItem(first);
    filling_ = false;
}

// Returns false and changes nothing when no node has the EntryID. Otherwise it selects the node
// silently and loads it through OnNodeClicked, so pending edits are offered for saving first.
bool FrmManagementPanel::SelectFolder(const std::string& entryId) {
    QTreeWidgetItem* node = FindNode(tree_, entryId);
    if (node == nullptr) return false;
    filling_ = true;
    tree_->setCurrentItem(node);
    filling_ = false;
    OnNodeClicked(node);
    return true;
}

void FrmManagementPanel::OnNodeClicked(QTreeWidgetItem* node) {
    // Pending edits belong to the folder shown so far, so they are saved on Yes before current_ is
    // replaced. On No, the load discards them.
    if (dirty() && AskToSave()) SaveChanges();
    LoadFolderInfo(node->data(0, kNodeKeyRole).toString().toStdString(),
                   node->data(0, kNodeTagRole).toString().toStdString());
}

// Opens the current node's folder afresh from its key and tag, independent of current_. Returns
// null when no node is current.
com::ComPtr<rdo::IRDOFolder> FrmManagementPanel::SelectedFolder() const {
    QTreeWidgetItem* node = tree_->currentItem();
    if (node == nullptr) return {};
    com::ComPtr<rdo::IRDOFolder> folder;
    const std::string tag = node->data(0, kNodeTagRole).toString().toStdString();
    services_.merge.session->GetFolderFromID(com::Bstr(node->data(0, kNodeKeyRole).toString().toStdString()).get(),
                                             com::Variant(tag.c_str()).get(), folder.Put());
    return folder;
}

void FrmManagementPanel::Help() {
    // The panel stops being on top before the help topic opens, so it does not stay above it.
    NotOnTop(services_.host, this);
    ShowHelpTopic(services_.host, this, "Management_panel.htm");
}

// The window's close button closes as Close does; while a save or a delete runs (they let
// pending messages run) the panel stays, so that it is not destroyed under them.
void FrmManagementPanel::closeEvent(QCloseEvent* event) {
    // The window never closes by itself here: Close alone decides, through done().
    event->ignore();
    Close();
}

void FrmManagementPanel::reject() { Close(); }

void FrmManagementPanel::Close() {
    // While a save or a delete runs, the request is dropped and the panel stays open.
    if (busy_) return;
    if (dirty() && AskToSave()) SaveChanges();
    save_->setEnabled(false);  // answered: closing does not ask again
    done(QDialog::Rejected);
}

}  // namespace plenara
