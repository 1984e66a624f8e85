/*
 * Builds the two groups of controls that the wizard and the management panel share: the member
 * list and the frame with a selected member's settings (name box, colour list, type options).
 * Every caption is read through GetString from the caller's language section, and the colour names
 * from section "colors". SetRowPicture keeps a row's picture number in its data and shows the
 * matching icon, which is where a member's colour is kept. Both builders register the image
 * resources first, because the colour list and the rows show Picture icons.
 */
#include "ui/member_widgets.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTreeWidget>

#include "app/language.h"
#include "ui/image_lists.h"

namespace plenara {
namespace {

// The header spells the roles as literals; this ties the key role to Qt::UserRole, with the tag
// and picture roles just above it.
static_assert(kMemberKeyRole == Qt::UserRole);

// The colour list: key in language section "colors", in the order of the labels.
constexpr const char* kColorKeys[] = {"None",   "Red",  "Blue",   "Green", "Grey",  "Orange",
                                      "Bluish", "Sand", "Violet", "Cyan",  "Yellow"};

QString Text(Host& host, const char* section, const char* key) {
    return QString::fromStdString(GetString(host, section, key));
}

}  // namespace

QTreeWidget* MakeMemberList(Host& host, const char* section) {
    // The list shows no icon yet, but the rows later get theirs from SetRowPicture.
    images::EnsureRegistered();
    auto* list = Named(new QTreeWidget, "lvFolders");
    list->setRootIsDecorated(false);
    list->setHeaderLabels({Text(host, section, "col2"), Text(host, section, "col3"), Text(host, section, "col4")});
    // The calendar column takes the spare width and the name and type columns fit their text;
    // turning off the last-section stretch keeps the width from also going to the type column.
    list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    list->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    list->header()->setStretchLastSection(false);
    return list;
}

void SetRowPicture(QTreeWidgetItem* row, int picture) {
    // The number is kept in the data so that it can be read back, as ClickRow does, instead of
    // being worked out from the icon.
    row->setData(0, kMemberPictureRole, picture);
    row->setIcon(0, images::Picture(picture));
}

MemberSettings MakeMemberSettings(Host& host, const char* section) {
    images::EnsureRegistered();
    MemberSettings settings;
    settings.frame = Named(new QGroupBox(Text(host, section, "Frame2")), "Frame2");
    settings.name = Named(new QLineEdit, "txtFolderName");
    settings.color = Named(new QComboBox, "comColor");
    // Entries are added in picture order, so a combo index plus 1 is a picture number and a
    // picture number minus 1 is a combo index.
    for (int i = 0; i < static_cast<int>(std::size(kColorKeys)); ++i)
        settings.color->addItem(images::Picture(i + 1), Text(host, "colors", kColorKeys[i]));
    auto* type = Named(new QGroupBox(Text(host, section, "Frame3")), "Frame3");
    settings.user = Named(new QRadioButton(Text(host, section, "optUser")), "optUser");
    settings.resource = Named(new QRadioButton(Text(host, section, "optRes")), "optRes");
    auto* types = new QHBoxLayout(type);
    types->addWidget(settings.user);
    types->addWidget(settings.resource);
    types->addStretch();
    // Name on row 0, colour on row 1, the type group across both columns on row 2; column 1 takes
    // the spare width.
    auto* form = new QGridLayout(settings.frame);
    auto* label5 = Named(new QLabel(Text(host, section, "Label5")), "Label5");
    label5->setWordWrap(true);  // the name box keeps its room in the narrow panel
    form->addWidget(label5, 0, 0);
    form->addWidget(settings.name, 0, 1);
    form->addWidget(Named(new QLabel(Text(host, section, "Label6")), "Label6"), 1, 0);
    form->addWidget(settings.color, 1, 1);
    form->addWidget(type, 2, 0, 1, 2);
    form->setColumnStretch(1, 1);
    return settings;
}

}  // namespace plenara
