/*
 * A four-page wizard in a QStackedWidget: an introduction, the member list with its settings, a
 * path, then copy progress with a result panel (Step5) hidden inside the fourth page. The
 * constructor registers images, builds the pages in order, adds the buttons wired to Help, Back,
 * Next, Cancel and Finish, fixes the size and calls LoadStep. Services come in WizardServices, and
 * every text comes from the frmWizard language section. Rows reads the member list back as
 * WizardRow values for the other steps.
 */
#include "ui/frm_wizard.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/help.h"
#include "app/host.h"
#include "app/language.h"
#include "ui/image_lists.h"
#include "ui/member_widgets.h"

namespace plenara {
namespace {

constexpr char kSection[] = "frmWizard";
// The form's size: 7005 x 5805 twips at 15 twips to the pixel; larger when the texts need it.
constexpr int kWidth = 467;
constexpr int kHeight = 387;

// Headings are 1.4 times the label's font size and bold.
void MakeHeading(QLabel* label) {
    QFont heading = label->font();
    heading.setPointSizeF(heading.pointSizeF() * 1.4);
    heading.setBold(true);
    label->setFont(heading);
}

// The wizard's picture beside the steps that have room for it.
QLabel* SidePicture() {
    // Uses the "wizard" picture at width 140, the same on every page that has one.
    auto* picture = new QLabel;
    picture->setPixmap(images::Example(QStringLiteral("wizard"), 140));
    picture->setAlignment(Qt::AlignTop);
    return picture;
}

// A step's page: the picture, then the step's own controls.
QWidget* PageWithPicture(QWidget* step, QLayout* content) {
    // The layout is installed on step, which is returned so builders can return it directly.
    auto* layout = new QHBoxLayout(step);
    layout->addWidget(SidePicture());
    layout->addSpacing(12);
    layout->addLayout(content, 1);
    return step;
}

QLabel* WrappedLabel(const QString& text, const char* name) {
    auto* label = Named(new QLabel(text), name);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Every text of the form comes from the kSection section through the host.
std::string FrmWizard::Text(const char* key) const {
    return GetString(services_.host, kSection, key);
}

FrmWizard::FrmWizard(WizardServices services, QWidget* parent)
    : QDialog(parent), services_(std::move(services)) {
    // Must come before MakeStep1, whose side picture already asks images for a picture.
    images::EnsureRegistered();
    setObjectName(kSection);
    setWindowTitle(QString::fromStdString("Plenara" + Text("Caption")));
    userText_ = Text("optUser");

    steps_ = Named(new QStackedWidget, "Steps");
    // The stack index is the page: 0 introduction, 1 members, 2 path, 3 copy and result.
    steps_->addWidget(MakeStep1());
    steps_->addWidget(MakeStep2());
    steps_->addWidget(MakeStep3());
    steps_->addWidget(MakeStep4());

    auto button = [&](const char* name) {
        auto* b = Named(new QPushButton(QString::fromStdString(Text(name))), name);
        // Turning autoDefault off leaves Next, set as default below, as the only button Enter
        // presses.
        b->setAutoDefault(false);
        return b;
    };
    help_ = button("cmdHelp");
    back_ = button("cmdBack");
    next_ = button("cmdNext");
    cancel_ = button("cmdCancel");
    finish_ = button("cmdFinish");
    next_->setDefault(true);
    // Finish starts hidden.
    finish_->hide();
    connect(help_, &QPushButton::clicked, this, &FrmWizard::Help);
    connect(back_, &QPushButton::clicked, this, &FrmWizard::Back);
    connect(next_, &QPushButton::clicked, this, &FrmWizard::Next);
    connect(cancel_, &QPushButton::clicked, this, &FrmWizard::Cancel);
    connect(finish_, &QPushButton::clicked, this, &FrmWizard::Finish);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(help_);
    buttons->addStretch();
    for (QPushButton* b : {back_, next_, cancel_, finish_}) buttons->addWidget(b);

    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(steps_, 1);
    layout->addWidget(line);
    layout->addLayout(buttons);
    // Computed after every page is added, so sizeHint covers the largest page; never smaller than
    // kWidth x kHeight.
    setFixedSize(sizeHint().expandedTo(QSize(kWidth, kHeight)));
    // Called last, once all pages and buttons exist.
    LoadStep();
}

FrmWizard::~FrmWizard() = default;

QWidget* FrmWizard::MakeStep1() {
    auto* step = Named(new QWidget, "Step1");
    auto* label1 = WrappedLabel(QString::fromStdString(Text("Label1")), "Label1");
    MakeHeading(label1);
    auto* texts = new QVBoxLayout;
    texts->addWidget(label1);
    texts->addSpacing(12);
    texts->addWidget(WrappedLabel(QString::fromStdString(Text("Label2")), "Label2"));
    texts->addSpacing(8);
    texts->addWidget(WrappedLabel(QString::fromStdString(Text("Label3")), "Label3"));
    texts->addStretch();
    return PageWithPicture(step, texts);
}

QWidget* FrmWizard::MakeStep2() {
    auto* step = Named(new QWidget, "Step2");
    list_ = MakeMemberList(services_.host, kSection);
    connect(list_, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item) { ClickRow(list_->indexOfTopLevelItem(item) + 1); });
    connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        // Ignores a null item, as when the list is emptied, and changes made while filling_ is
        // set.
        if (item && !filling_) ClickRow(list_->indexOfTopLevelItem(item) + 1);
    });
    auto* add = Named(new QPushButton(QString::fromStdString(Text("cmdAdd"))), "cmdAdd");
    remove_ = Named(new QPushButton(QString::fromStdString(Text("cmdRemove"))), "cmdRemove");
    connect(add, &QPushButton::clicked, this, &FrmWizard::Add);
    connect(remove_, &QPushButton::clicked, this, &FrmWizard::Remove);
    auto* listButtons = new QVBoxLayout;
    listButtons->addWidget(add);
    listButtons->addWidget(remove_);
    listButtons->addStretch();
    auto* frame1 = Named(new QGroupBox(QString::fromStdString(Text("Frame1"))), "Frame1");
    auto* listRow = new QHBoxLayout(frame1);
    listRow->addWidget(list_, 1);
    listRow->addLayout(listButtons);

    // The settings controls are built for this section, and only the pointers are kept.
    const MemberSettings settings = MakeMemberSettings(services_.host, kSection);
    settings_ = settings.frame;
    name_ = settings.name;
    color_ = settings.color;
    optUser_ = settings.user;
    optRes_ = settings.resource;
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { SetRowName(text.toStdString()); });
    // Lets eventFilter call ColorFocus when the colour box gains the focus.
    color_->installEventFilter(this);
    // activated fires only on a choice the user makes, not when the code sets the index.
    connect(color_, QOverload<int>::of(&QComboBox::activated), this, &FrmWizard::SetRowColor);
    // Only the radio button turning on sets the type, so each switch changes the row once.
    connect(optUser_, &QRadioButton::toggled, this, [this](bool on) { if (on) SetRowType(true); });
    connect(optRes_, &QRadioButton::toggled, this, [this](bool on) { if (on) SetRowType(false); });

    auto* layout = new QVBoxLayout(step);
    layout->addWidget(WrappedLabel(QString::fromStdString(Text("Label4")), "Label4"));
    layout->addWidget(frame1, 1);
    layout->addWidget(settings_);
    return step;
}

QWidget* FrmWizard::MakeStep3() {
    auto* step = Named(new QWidget, "Step3");
    path_ = Named(new QLineEdit, "txtPath");
    // Read-only, so the path changes only through Browse.
    path_->setReadOnly(true);
    auto* browse = Named(new QPushButton(QString::fromStdString(Text("cmdBrowse"))), "cmdBrowse");
    connect(browse, &QPushButton::clicked, this, &FrmWizard::Browse);
    auto* row = new QHBoxLayout;
    row->addWidget(path_, 1);
    row->addWidget(browse);
    auto* layout = new QVBoxLayout;
    layout->addWidget(WrappedLabel(QString::fromStdString(Text("Label7")), "Label7"));
    layout->addLayout(row);
    layout->addStretch();
    return PageWithPicture(step, layout);
}

QWidget* FrmWizard::MakeStep4() {
    auto* step = Named(new QWidget, "Step4");
    copyLabel_ = WrappedLabel(QString::fromStdString(Text("Label8")), "Label8");
    progress_ = Named(new QProgressBar, "prgCopy");
    // Shows "value / maximum"; the range 0,0 shows a busy bar until a real range is set.
    progress_->setFormat(QStringLiteral("%v / %m"));
    progress_->setRange(0, 0);
    progress_->setValue(0);
    step5_ = Named(new QWidget, "Step5");
    result_ = WrappedLabel(QString::fromStdString(Text("Label9")), "Label9");
    MakeHeading(result_);
    open_ = Named(new QCheckBox(QString::fromStdString(Text("chkOpen"))), "chkOpen");
    open_->setChecked(true);
    auto* label10 = WrappedLabel(QString::fromStdString(Text("Label10")), "Label10");
    folderPath_ = Named(new QLabel, "lblFolder");
    // Lets the user select and copy the folder path.
    folderPath_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* result = new QVBoxLayout(step5_);
    result->setContentsMargins(0, 0, 0, 0);
    result->addWidget(result_);
    result->addWidget(folderPath_);
    result->addSpacing(12);
    result->addWidget(open_);
    result->addWidget(label10);
    result->addStretch();
    // The result panel sits inside the fourth page and starts hidden below the progress bar.
    step5_->hide();
    auto* layout = new QVBoxLayout;
    layout->addWidget(copyLabel_);
    layout->addWidget(progress_);
    layout->addWidget(step5_);
    layout->addStretch();
    return PageWithPicture(step, layout);
}

// One WizardRow per top-level item, in list order: the key, the texts of columns 0–2, the tag and
// the picture index.
std::vector<WizardRow> FrmWizard::Rows() const {
    std::vector<WizardRow> rows;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list_->topLevelItem(i);
        rows.push_back({item->data(0, kMemberKeyRole).toString().toStdString(), item->text(0).toStdString(),
                        item->text(1).toStdString(), item->text(2).toStdString(),
                        item->data(0, kMemberTagRole).toString().toStdString(), item->data(0, kMemberPictureRole).toInt()});
    }
    return rows;
}

bool FrmWizard::IsListed(const std::string& entryId) const {
    // Rebuilds every row on each call and compares keys linearly.
    for (const WizardRow& row : Rows())
        if (row.key == entryId) return true;
    return false;
}

QTreeWidgetItem* FrmWizard::SelectedRow() const {
    // The current item, which can be null when the list is empty.
    return list_->currentItem();
}

void FrmWizard::Tell(const std::string& text, const std::string& title) {
    // One OK button with an information icon; the answer is not used.
    services_.host.prompt.Ask(PromptRequest{text, title, PromptButtons::kOk, PromptIcon::kInformation});
}

void FrmWizard::Help() {
    try {
        // Any error from help is swallowed, so the wizard stays usable.
        ShowHelpTopic(services_.host, this, "Create_new_Plenara.htm");
    } catch (...) {
    }
}

bool FrmWizard::eventFilter(QObject* watched, QEvent* event) {
    // The event is passed on, not consumed, so the combo box still takes the focus.
    if (watched == color_ && event->type() == QEvent::FocusIn) ColorFocus();
    return QDialog::eventFilter(watched, event);
}

}  // namespace plenara
