// The controls that the wizard and the management panel share: the member list (lvFolders:
// calendar, name, type, the member's colour as the row's picture) and the settings of the
// selected member (the name box, the colour list, the type options). Captions come from the
// language section of the form that shows them.
//
// User-interface thread only.
#pragma once

#include <string>

class QComboBox;
class QGroupBox;
class QLineEdit;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace plenara {

struct Host;

// A control with its name, by which the language file's key and tests find it.
template <class Widget>
Widget* Named(Widget* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// What a member row keeps besides its texts: the source folder's EntryID (key) and StoreID
// (tag), and the index of its picture in frmMain.Pictures (the member's colour + 1).
inline constexpr int kMemberKeyRole = 0x0100;       // Qt::UserRole
inline constexpr int kMemberTagRole = 0x0100 + 1;
inline constexpr int kMemberPictureRole = 0x0100 + 2;

// lvFolders with the column headers col2, col3, col4 of `section`.
QTreeWidget* MakeMemberList(Host& host, const char* section);
// A row's picture: the data and the icon.
void SetRowPicture(QTreeWidgetItem* row, int picture);

struct MemberSettings {
    QGroupBox* frame = nullptr;  // Frame2
    QLineEdit* name = nullptr;   // txtFolderName
    QComboBox* color = nullptr;  // comColor: eleven entries, entry i is picture i + 1
    QRadioButton* user = nullptr;      // optUser
    QRadioButton* resource = nullptr;  // optRes
};
// The settings frame with the captions of `section` (Frame2, Label5, Label6, Frame3, optUser,
// optRes) and the colour names of section "colors".
MemberSettings MakeMemberSettings(Host& host, const char* section);

}  // namespace plenara
