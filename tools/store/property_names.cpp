#include "property_names.h"

#include <cstdio>
#include <map>

#include "com/bstr.h"
#include "win/guid.h"

namespace storetool {

namespace {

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

struct KnownSet {
    GUID set;
    const char* name;
    std::map<LONG, const char*> ids;
};

const std::vector<KnownSet>& KnownSets() {
    static const std::vector<KnownSet> sets = {
        {MakeGuid("00062002-0000-0000-C000-000000000046"),
         "PSETID_Appointment",
         {{0x8205, "PidLidBusyStatus"},
          {0x8208, "PidLidLocation"},
          {0x820D, "PidLidAppointmentStartWhole"},
          {0x820E, "PidLidAppointmentEndWhole"},
          {0x8213, "PidLidAppointmentDuration"},
          {0x8214, "PidLidAppointmentColor"},
          {0x8215, "PidLidAppointmentSubType"},
          {0x8216, "PidLidAppointmentRecur"},
          {0x8217, "PidLidAppointmentStateFlags"},
          {0x8218, "PidLidResponseStatus"},
          {0x8223, "PidLidRecurring"},
          {0x8231, "PidLidRecurrenceType"},
          {0x8232, "PidLidRecurrencePattern"},
          {0x8234, "PidLidTimeZoneDescription"},
          {0x8235, "PidLidClipStart"},
          {0x8236, "PidLidClipEnd"}}},
        {MakeGuid("00062008-0000-0000-C000-000000000046"),
         "PSETID_Common",
         {{0x8501, "PidLidReminderDelta"},
          {0x8502, "PidLidReminderTime"},
          {0x8503, "PidLidReminderSet"},
          {0x8506, "PidLidPrivate"},
          {0x8516, "PidLidCommonStart"},
          {0x8517, "PidLidCommonEnd"}}},
        {MakeGuid("6ED8DA90-450B-101B-98DA-00AA003F1305"),
         "PSETID_Meeting",
         {{0x0003, "PidLidGlobalObjectId"}, {0x0023, "PidLidCleanGlobalObjectId"}}},
        {MakeGuid("00062003-0000-0000-C000-000000000046"), "PSETID_Task", {}},
        {MakeGuid("00062004-0000-0000-C000-000000000046"),
         "PSETID_Address",
         {{0x8005, "PidLidFileUnder"}}},
        {MakeGuid("00020329-0000-0000-C000-000000000046"), "PS_PUBLIC_STRINGS", {}},
        {MakeGuid("00020386-0000-0000-C000-000000000046"), "PS_INTERNET_HEADERS", {}},
        {MakeGuid("00020328-0000-0000-C000-000000000046"), "PS_MAPI", {}},
    };
    return sets;
}

std::string NamedText(const PropertyName& name) {
    const KnownSet* known = nullptr;
    for (const KnownSet& set : KnownSets())
        if (set.set == name.set) known = &set;
    std::string text = known ? known->name : win::GuidToString(name.set);
    if (name.kind != MNID_ID) return text + "/" + Utf16ToUtf8(name.name);
    char id[16];
    std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(name.id));
    text += std::string("/") + id;
    if (known) {
        auto found = known->ids.find(name.id);
        if (found != known->ids.end()) text += std::string(" ") + found->second;
    }
    return text;
}

}  // namespace

std::string TagName(NameMap& names, ULONG tag) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", tag);
    if (PROP_ID(tag) < 0x8000) {
        auto found = WellKnownTags().find(PROP_ID(tag));
        return found == WellKnownTags().end() ? text : std::string(text) + " " + found->second;
    }
    PropertyName name;
    if (FAILED(names.NameFromId(PROP_ID(tag), &name))) return text;
    return std::string(text) + " " + NamedText(name);
}

}  // namespace storetool
