// The ten appointment labels and their colours, as Outlook shows them.
#pragma once

#include <QColor>
#include <QString>

#include "mapi/mapidefs.h"

namespace desk {

inline constexpr int kLabelCount = 11;  // 0 (none) and 1..10

// "None", "Important", "Business", ... "Phone Call"; an unknown value gives "None".
QString LabelName(int label);
// The block colour of a label; label 0 and unknown values give the plain appointment colour.
QColor LabelColor(int label);
// The label a stored value names: PT_LONG or PT_I2 in 0..10; anything else is 0.
int LabelFromValue(const mapi::SPropValue* value);

}  // namespace desk
