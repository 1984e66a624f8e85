/*
 * Maps label numbers 0..10 to a display name and a block colour through one table indexed by the
 * label, and reads a label number from a stored MAPI value. Every lookup sends a number outside
 * 0..10 to label 0.
 */
#include "labels.h"

#include <array>

namespace desk {

namespace {

struct LabelInfo {
    const char* name;
    QRgb color;
};

// Label 0 draws in the plain appointment blue; 1..10 in Outlook's familiar label colours.
constexpr std::array<LabelInfo, kLabelCount> kLabels = {{
    {"None", qRgb(0xC6, 0xD8, 0xF5)},
    {"Important", qRgb(0xE7, 0x8E, 0x8E)},
    {"Business", qRgb(0x93, 0xAD, 0xE6)},
    {"Personal", qRgb(0xC0, 0xDF, 0x9E)},
    {"Vacation", qRgb(0xD9, 0xD9, 0xD9)},
    {"Must Attend", qRgb(0xFF, 0xBF, 0x80)},
    {"Travel Required", qRgb(0xA4, 0xE0, 0xE0)},
    {"Needs Preparation", qRgb(0xCF, 0xCF, 0x98)},
    {"Birthday", qRgb(0xC3, 0xA7, 0xE0)},
    {"Anniversary", qRgb(0x9E, 0xD5, 0xC4)},
    {"Phone Call", qRgb(0xFF, 0xF0, 0x8C)},
}};

// The valid table indices: kLabelCount is 11, so 11 or -1 count as unknown.
bool Known(int label) { return label >= 0 && label < kLabelCount; }

}  // namespace

QString LabelName(int label) {
    return QString::fromLatin1(kLabels[Known(label) ? static_cast<size_t>(label) : 0].name);
}

QColor LabelColor(int label) {
    return QColor(kLabels[Known(label) ? static_cast<size_t>(label) : 0].color);
}

// A PT_I2 value is widened to int. A null value, any other type, or a PT_LONG holding 12 or -1 all
// give 0.
int LabelFromValue(const mapi::SPropValue* value) {
    if (value == nullptr) return 0;
    int label = 0;
    switch (mapi::PROP_TYPE(value->ulPropTag)) {
        case mapi::PT_LONG:
            label = value->Value.l;
            break;
        case mapi::PT_I2:
            label = value->Value.i;
            break;
        default:
            return 0;
    }
    return Known(label) ? label : 0;
}

}  // namespace desk
