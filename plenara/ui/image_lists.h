// frmMain's three image lists, which the forms borrow: the folder icons (Icons), the pictures
// of the colour schemas (Examples) and the swatches of the appointment labels (Pictures).
// The images are drawn for this program as SVG in one resource file (images.qrc), so they are
// crisp at every scale.
//
// User-interface thread only (they make Qt pixmaps).
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace plenara::images {

// Registers the resource file once (it lives in a static library, where nothing else would
// pull its registration in); every accessor below calls it.
void EnsureRegistered();

// Icons, numbered from 1 in the order of their keys: "olMail", "olAppointment", "olContacts",
// "olTasks", "olJournal", "olNote", "olPost", "olDistribution", "plain", "deleted", "drafts",
// "outbox", "sent", "personal", "tmp". A null icon for any other index or key.
inline constexpr int kIconMail = 1;
inline constexpr int kIconAppointment = 2;
inline constexpr int kIconPlain = 9;
inline constexpr int kIconDeleted = 10;
inline constexpr int kIconDrafts = 11;
inline constexpr int kIconOutbox = 12;
inline constexpr int kIconSent = 13;
inline constexpr int kIconPersonal = 14;
inline constexpr int kIconPlenara = 15;  // "tmp": a Plenara folder
QIcon Icon(int index);
QIcon Icon(const QString& key);

// Examples: "colors", "nocolors", "usercolors", and the wizard's picture "wizard", at `width`
// device-independent pixels wide.
QPixmap Example(const QString& key, int width);

// Pictures, numbered from 1: 1 "none", 2..11 the labels 1..10 ("important", "business",
// "personal", "vacation", "attend", "travel", "preparation", "birthday", "anniversary",
// "call"). A label's picture is Picture(label + 1).
QIcon Picture(int index);
QIcon Picture(const QString& key);

}  // namespace plenara::images
