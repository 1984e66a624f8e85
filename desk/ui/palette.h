// The colours of desk's calendar: a quiet blue grid in the manner of Outlook.
#pragma once

#include <QColor>

namespace desk::palette {

// Each colour is an inline const variable, so every file that includes this header shares one
// object.
inline const QColor kText{0x1B, 0x1F, 0x2A};
// These are fixed values, so they do not follow the system palette or theme.
inline const QColor kHeaderTop{0xF3, 0xF7, 0xFD};
inline const QColor kHeaderBottom{0xDB, 0xE6, 0xF5};
inline const QColor kTodayHeaderTop{0xFF, 0xE9, 0xB5};
inline const QColor kTodayHeaderBottom{0xF9, 0xC9, 0x6B};
inline const QColor kBand{0xE6, 0xED, 0xF7};
inline const QColor kRuler{0xF3, 0xF6, 0xFB};
inline const QColor kRulerText{0x5A, 0x6B, 0x86};
inline const QColor kWorkHours{0xFF, 0xFF, 0xFF};
inline const QColor kOffHours{0xEE, 0xF2, 0xF8};
inline const QColor kGridHour{0xB8, 0xC9, 0xE2};
inline const QColor kGridHalf{0xE1, 0xE8, 0xF2};
inline const QColor kSelectedSlot{0xC4, 0xD9, 0xF6};
inline const QColor kSelectionBorder{0x1C, 0x3A, 0x70};
inline const QColor kBusy{0x3E, 0x6D, 0xC2};
inline const QColor kOutOfOffice{0x80, 0x3C, 0x9E};
inline const QColor kNowLine{0xE8, 0x8A, 0x1A};

}  // namespace desk::palette
