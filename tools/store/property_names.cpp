/*
 * Turns a property tag into a label for listings: the tag in hex, then the name people know it by,
 * or the bare hex when no name is found. Ids below 0x8000 are looked up in a fixed table keyed by
 * property id alone. Higher ids go through the store's NameMap, which gives the named property's
 * set and either a numeric id or a string name. NamedText then writes the set by its known name,
 * or as GUID text, followed by the id or name and, for a known numeric id, its canonical name.
 */
#include "property_names.h"

#include <cstdio>
#include <map>

#include "com/bstr.h"
#include "mapi/named_props.h"
#include "win/guid.h"

namespace storetool {

namespace {

// Keyed by property id without the type bits, so 0x0037001F and 0x0037001E both find
// PidTagSubject. The static map is built once, on the first call.
const std::map<ULONG, const char*>& WellKnownTags() {
    static const std::map<ULONG, const char*> names = {
        {0x0002, "PidTagAlternateRecipientAllowed"},
        {0x0017, "PidTagImportance"},
        {0x001A, "PidTagMessageClass"},
        {0x0023, "PidTagOriginatorDeliveryReportRequested"},
        {0x0029, "PidTagReadReceiptRequested"},
        {0x0036, "PidTagSensitivity"},
        {0x0037, "PidTagSubject"},
        {0x0039, "PidTagClientSubmitTime"},
        {0x003D, "PidTagSubjectPrefix"},
        {0x0060, "PidTagStartDate"},
        {0x0061, "PidTagEndDate"},
        {0x0E09, "PidTagParentEntryId"},
        {0x0FF6, "PidTagInstanceKey"},
        {0x0FFB, "PidTagStoreEntryId"},
        {0x0042, "PidTagSentRepresentingName"},
        {0x0064, "PidTagSentRepresentingAddressType"},
        {0x0065, "PidTagSentRepresentingEmailAddress"},
        {0x0070, "PidTagConversationTopic"},
        {0x0071, "PidTagConversationIndex"},
        {0x007D, "PidTagTransportMessageHeaders"},
        {0x0C15, "PidTagRecipientType"},
        {0x0C1A, "PidTagSenderName"},
        {0x0C1E, "PidTagSenderAddressType"},
        {0x0C1F, "PidTagSenderEmailAddress"},
        {0x0E02, "PidTagDisplayBcc"},
        {0x0E03, "PidTagDisplayCc"},
        {0x0E04, "PidTagDisplayTo"},
        {0x0E06, "PidTagMessageDeliveryTime"},
        {0x0E07, "PidTagMessageFlags"},
        {0x0E08, "PidTagMessageSize"},
        {0x0E17, "PidTagMessageStatus"},
        {0x0E1D, "PidTagNormalizedSubject"},
        {0x0E1F, "PidTagRtfInSync"},
        {0x0E20, "PidTagAttachSize"},
        {0x0E21, "PidTagAttachNumber"},
        {0x0FF4, "PidTagAccess"},
        {0x0FF9, "PidTagRecordKey"},
        {0x0FFE, "PidTagObjectType"},
        {0x0FFF, "PidTagEntryId"},
        {0x1000, "PidTagBody"},
        {0x1009, "PidTagRtfCompressed"},
        {0x1013, "PidTagBodyHtml"},
        {0x1035, "PidTagInternetMessageId"},
        {0x1080, "PidTagIconIndex"},
        {0x3000, "PidTagRowid"},
        {0x3001, "PidTagDisplayName"},
        {0x3002, "PidTagAddressType"},
        {0x3003, "PidTagEmailAddress"},
        {0x3007, "PidTagCreationTime"},
        {0x3008, "PidTagLastModificationTime"},
        {0x3016, "PidTagConversationIndexTracking"},
        {0x3701, "PidTagAttachDataBinary"},
        {0x3703, "PidTagAttachExtension"},
        {0x3704, "PidTagAttachFilename"},
        {0x3705, "PidTagAttachMethod"},
        {0x3707, "PidTagAttachLongFilename"},
        {0x370B, "PidTagRenderingPosition"},
        {0x370E, "PidTagAttachMimeTag"},
        {0x3712, "PidTagAttachContentId"},
        {0x39FE, "PidTagSmtpAddress"},
        {0x3FDE, "PidTagInternetCodepage"},
        {0x3FF1, "PidTagMessageLocaleId"},
        {0x3FF8, "PidTagCreatorName"},
        {0x3FFA, "PidTagLastModifierName"},
        {0x3FFD, "PidTagMessageCodepage"},
    };
    return names;
}

// Example: set PSETID_Appointment, kind MNID_ID, id 0x8208 gives "PSETID_Appointment/0x8208", and
// then " PidLidLocation" if FindNamedProperty knows that pair. A string-named property gives
// "set/name" with the UTF-16 name converted to UTF-8, and no lookup.
std::string NamedText(const PropertyName& name) {
    const char* setName = PropertySetName(name.set);
    std::string text = setName ? setName : win::GuidToString(name.set);
    if (name.kind != MNID_ID) return text + "/" + Utf16ToUtf8(name.name);
    char id[16];
    // %04X pads to at least four digits. Sixteen bytes also hold "0x" plus the eight digits of any
    // 32-bit id and the terminator.
    std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(name.id));
    text += std::string("/") + id;
    if (const NamedPropertyInfo* known = FindNamedProperty(name.set, name.id))
        text += std::string(" ") + known->name;
    return text;
}

}  // namespace

// The hex part always keeps all eight digits, type included, for example "0x0037001F".
std::string TagName(NameMap& names, ULONG tag) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", tag);
    // Ids from 0x8000 up have no fixed meaning. Each store maps them to named properties, so only
    // ids below 0x8000 can use the fixed table.
    if (PROP_ID(tag) < 0x8000) {
        auto found = WellKnownTags().find(PROP_ID(tag));
        return found == WellKnownTags().end() ? text : std::string(text) + " " + found->second;
    }
    PropertyName name;
    // A named id the store cannot resolve still prints, as its bare hex tag.
    if (FAILED(names.NameFromId(PROP_ID(tag), &name))) return text;
    return std::string(text) + " " + NamedText(name);
}

}  // namespace storetool
