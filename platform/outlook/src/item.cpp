// RDOMail: a mail, an appointment or any other item, over the store's IMessage.
#include "mapi/meeting.h"
#include "mapi/memory.h"
#include "mapi/named_props.h"
#include "mapi/store_file.h"
#include "rdo_objects.h"
#include "win/guid.h"

namespace rdo {

using namespace mapi;

namespace {

// The Unicode form of the body property. GetText and SetText read and write it as PT_UNICODE text
// like the other string tags.
constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);

// Puts ", " between words but not before the first, so {"Red","Blue"} becomes "Red, Blue".
std::u16string JoinKeywords(const std::vector<std::u16string>& words) {
    std::u16string text;
    for (const auto& word : words)
        text += (text.empty() ? u"" : u", ") + word;
    return text;
}

// Splits on commas or semicolons, trims spaces at both ends and drops empty pieces. For "Red;
// ,Blue " the pieces are "Red", " " (dropped) and "Blue ", giving {"Red","Blue"}.
std::vector<std::u16string> SplitKeywords(std::u16string_view text) {
    std::vector<std::u16string> words;
    size_t at = 0;
    // The loop runs while `at` <= size so the piece after the last separator is read. find then
    // returns npos, which is clamped to size, and `at` becomes size+1, which ends the loop.
    while (at <= text.size()) {
        size_t end = std::min(text.find_first_of(u",;", at), text.size());
        std::u16string_view word = text.substr(at, end - at);
        while (!word.empty() && word.front() == u' ')
            word.remove_prefix(1);
        while (!word.empty() && word.back() == u' ')
            word.remove_suffix(1);
        if (!word.empty()) words.emplace_back(word);
        at = end + 1;
    }
    return words;
}

// put_Fields treats these two integer widths as interchangeable when picking the type to store.
bool IsInteger(ULONG type) {
    return type == PT_I2 || type == PT_LONG;
}

// The type an automation value is kept in when nothing else tells.
ULONG TypeOfVariant(const VARIANT& value) {
    switch (value.vt) {
        case com::VT_I2:
            return PT_I2;
        case com::VT_I4:
            return PT_LONG;
        case com::VT_R8:
            return PT_DOUBLE;
        case com::VT_BOOL:
            return PT_BOOLEAN;
        case com::VT_DATE:
            return PT_SYSTIME;
        case com::VT_BSTR:
            return PT_UNICODE;
        case com::VT_ARRAY | com::VT_UI1:
            return PT_BINARY;
        // An array of variants is taken as a list of strings, the form the categories use.
        case com::VT_ARRAY | com::VT_VARIANT:
            return PT_MV_UNICODE;
        // Any other variant type gives PT_UNSPECIFIED. put_Fields reports that as a type mismatch
        // when neither the tag nor the item supplied a type.
        default:
            return PT_UNSPECIFIED;
    }
}

// Wraps one IMessage together with the session it came from. Getters return empty or zero values
// rather than errors when a property is missing. Setters change the open message, and Save commits
// the changes through SaveChanges.
class RDOMail final : public com::ComObject<RDOMail, Dual<IRDOMail, &MailTable>>,
                      com::ModuleCounted {
  public:
    // The session and message are held for the object's whole life. The object stays counted in
    // the module until it is destroyed.
    RDOMail(SessionPtr session, ComPtr<IMessage> message)
        : ModuleCounted(Module()), session_(std::move(session)), message_(std::move(message)) {}

    HRESULT get_EntryID(BSTR* id) override { return HexProperty(message_.Get(), PR_ENTRYID, id); }
    HRESULT get_StoreID(BSTR* id) override {
        return HexProperty(message_.Get(), PR_STORE_ENTRYID, id);
    }
    HRESULT get_Subject(BSTR* text) override { return GetText(PR_SUBJECT_W, text); }
    HRESULT put_Subject(BSTR text) override { return SetText(PR_SUBJECT_W, text); }
    HRESULT get_Body(BSTR* text) override { return GetText(PR_BODY_W, text); }
    HRESULT put_Body(BSTR text) override { return SetText(PR_BODY_W, text); }
    HRESULT get_MessageClass(BSTR* text) override { return GetText(PR_MESSAGE_CLASS_W, text); }
    HRESULT put_MessageClass(BSTR text) override { return SetText(PR_MESSAGE_CLASS_W, text); }
    // Categories live in the kKeywordsName string-named property of PS_PUBLIC_STRINGS as a list of
    // strings. They are returned joined by ", ", or as an empty string if absent.
    HRESULT get_Categories(BSTR* text) override {
        if (text == nullptr) return E_POINTER;
        ULONG tag = 0;
        Property value;
        HRESULT hr =
            NamedTag(message_.Get(), PS_PUBLIC_STRINGS, kKeywordsName, PT_MV_UNICODE, &tag);
        if (SUCCEEDED(hr)) hr = GetProperty(message_.Get(), tag, &value);
        *text = com::Bstr(SUCCEEDED(hr)
                              ? JoinKeywords(std::get<std::vector<std::u16string>>(value.value))
                              : u"")
                    .Detach();
        return S_OK;
    }
    // The text is split as SplitKeywords does. If no words remain, the property is deleted rather
    // than stored as an empty list.
    HRESULT put_Categories(BSTR text) override {
        ULONG tag = 0;
        HRESULT hr =
            NamedTag(message_.Get(), PS_PUBLIC_STRINGS, kKeywordsName, PT_MV_UNICODE, &tag);
        auto words = SplitKeywords(com::BstrView(text));
        if (SUCCEEDED(hr) && words.empty()) {
            SizedSPropTagArray<1> gone{1, {tag}};
            hr = message_->DeleteProps(gone.get(), nullptr);
        } else if (SUCCEEDED(hr)) {
            hr = SetProperty(message_.Get(), {tag, std::move(words)});
        }
        return FAILED(hr) ? Fail(hr, u"The categories could not be set") : S_OK;
    }
    HRESULT get_LastModificationTime(DATE* time) override {
        return GetDate(PR_LAST_MODIFICATION_TIME, time);
    }
    HRESULT get_ReminderSet(VARIANT_BOOL* set) override {
        // A missing reminder flag reads as false.
        return GetNamed(PSETID_Common, PidLidReminderSet, set);
    }
    HRESULT put_ReminderSet(VARIANT_BOOL set) override {
        return SetNamed(PSETID_Common, PidLidReminderSet, Property::Value(set != 0));
    }
    // Reads as unread when the flags are missing or unreadable. It reads as read only when
    // MSGFLAG_READ is set.
    HRESULT get_UnRead(VARIANT_BOOL* unread) override {
        if (unread == nullptr) return E_POINTER;
        Property flags;
        bool read = SUCCEEDED(GetProperty(message_.Get(), PR_MESSAGE_FLAGS, &flags)) &&
                    (std::get<std::int32_t>(flags.value) & MSGFLAG_READ) != 0;
        *unread = read ? com::VARIANT_FALSE : com::VARIANT_TRUE;
        return S_OK;
    }
    HRESULT put_UnRead(VARIANT_BOOL unread) override {
        // CLEAR_READ_FLAG marks the item unread; flags of 0 mark it read.
        HRESULT hr = message_->SetReadFlag(unread ? CLEAR_READ_FLAG : 0);
        return FAILED(hr) ? Fail(hr, u"The read state could not be set") : S_OK;
    }
    HRESULT get_Importance(LONG* value) override { return GetLong(PR_IMPORTANCE, value); }
    HRESULT put_Importance(LONG value) override {
        // The LONG is narrowed to the 32-bit value that PR_IMPORTANCE holds.
        return Set({PR_IMPORTANCE, static_cast<std::int32_t>(value)});
    }
    HRESULT get_MeetingStatus(LONG* status) override {
        return GetNamed(PSETID_Appointment, PidLidAppointmentStateFlags, status);
    }
    HRESULT put_MeetingStatus(LONG status) override {
        return SetNamed(PSETID_Appointment, PidLidAppointmentStateFlags,
                        Property::Value(static_cast<std::int32_t>(status)));
    }
    HRESULT get_Start(DATE* start) override {
        return GetNamed(PSETID_Appointment, PidLidAppointmentStartWhole, start);
    }
    HRESULT put_Start(DATE start) override {
        // Start and end each go to two properties, the appointment one and the common one, via
        // SetTime.
        return SetTime(PidLidAppointmentStartWhole, PidLidCommonStart, start);
    }
    HRESULT get_End(DATE* end) override {
        return GetNamed(PSETID_Appointment, PidLidAppointmentEndWhole, end);
    }
    HRESULT put_End(DATE end) override {
        return SetTime(PidLidAppointmentEndWhole, PidLidCommonEnd, end);
    }
    HRESULT get_AllDayEvent(VARIANT_BOOL* allDay) override {
        // The all-day state is kept as a boolean in PidLidAppointmentSubType.
        return GetNamed(PSETID_Appointment, PidLidAppointmentSubType, allDay);
    }
    HRESULT put_AllDayEvent(VARIANT_BOOL allDay) override {
        return SetNamed(PSETID_Appointment, PidLidAppointmentSubType, Property::Value(allDay != 0));
    }
    HRESULT get_Location(BSTR* text) override {
        return GetNamed(PSETID_Appointment, PidLidLocation, text);
    }
    HRESULT put_Location(BSTR text) override {
        return SetNamed(PSETID_Appointment, PidLidLocation,
                        Property::Value(std::u16string(com::BstrView(text))));
    }
    HRESULT get_BusyStatus(LONG* status) override {
        return GetNamed(PSETID_Appointment, PidLidBusyStatus, status);
    }
    HRESULT put_BusyStatus(LONG status) override {
        return SetNamed(PSETID_Appointment, PidLidBusyStatus,
                        Property::Value(static_cast<std::int32_t>(status)));
    }
    HRESULT get_Recipients(IRDORecipients** recipients) override {
        if (recipients == nullptr) return E_POINTER;
        return NewRecipients(message_, recipients);
    }
    HRESULT get_Parent(IRDOFolder** folder) override {
        // The folder is found through the item's PR_PARENT_ENTRYID. Any failure there, including a
        // missing parent id, is reported with this one message.
        HRESULT hr = FolderOfProperty(session_, message_.Get(), PR_PARENT_ENTRYID, folder);
        return FAILED(hr) ? Fail(hr, u"The item's folder could not be opened") : S_OK;
    }
    // `set` must parse as a GUID. A BSTR id is looked up as a property name; any other variant is
    // converted to a 32-bit number first, so a double 32.0 looks up numeric id 32. The string "32"
    // is looked up as the name "32".
    HRESULT GetIDsFromNames(BSTR set, VARIANT id, LONG* tag) override {
        if (tag == nullptr) return E_POINTER;
        auto guid = win::GuidFromString(com::Utf16ToUtf8(com::BstrView(set)));
        if (!guid) return Fail(E_INVALIDARG, u"Not a property set GUID");
        ULONG found = 0;
        HRESULT hr = S_OK;
        if (id.vt == com::VT_BSTR) {
            hr = NamedTag(message_.Get(), *guid, std::u16string(com::BstrView(id.bstrVal)),
                          PT_UNSPECIFIED, &found);
        } else {
            com::Variant number;
            hr = com::VariantChangeType(number.ptr(), &id, 0, com::VT_I4);
            if (SUCCEEDED(hr))
                hr = NamedTag(message_.Get(), *guid, number.get().lVal, PT_UNSPECIFIED, &found);
        }
        if (FAILED(hr)) return Fail(hr, u"The named property has no tag");
        *tag = static_cast<LONG>(found);
        return S_OK;
    }
    // The type inside `tag` is not used for reading. StoredType picks it, so a tag built for the
    // subject's id with any type reads the subject as the item stores it. A property the item
    // lacks leaves `value` empty and still returns S_OK.
    HRESULT get_Fields(LONG tag, VARIANT* value) override {
        if (value == nullptr) return E_POINTER;
        com::VariantInit(value);
        ULONG type = StoredType(static_cast<ULONG>(tag));
        if (type == PT_UNSPECIFIED) return S_OK;  // the item has no such property: Empty
        Property p;
        HRESULT hr =
            GetProperty(message_.Get(), PROP_TAG(type, PROP_ID(static_cast<ULONG>(tag))), &p);
        if (hr == MAPI_E_NOT_FOUND) return S_OK;
        if (SUCCEEDED(hr)) hr = VariantOfProperty(p, value);
        return FAILED(hr) ? Fail(hr, u"The property could not be read") : S_OK;
    }
    // The tag's own type is used unless it is unspecified, or unless both it and the stored type
    // are integers; in those cases the stored type wins. Failing both, the variant's type is used.
    // Example: a PT_LONG tag whose id the item keeps as PT_I2 is written as PT_I2.
    HRESULT put_Fields(LONG tag, VARIANT value) override {
        const ULONG asked = static_cast<ULONG>(tag);
        const ULONG stored = StoredType(asked);
        ULONG type = PROP_TYPE(asked);
        if (type == PT_UNSPECIFIED || (IsInteger(type) && IsInteger(stored))) type = stored;
        if (type == PT_UNSPECIFIED) type = TypeOfVariant(value);
        if (type == PT_UNSPECIFIED) return Fail(com::DISP_E_TYPEMISMATCH, u"No type for the value");
        Property p;
        HRESULT hr = PropertyOfVariant(PROP_TAG(type, PROP_ID(asked)), value, &p);
        // When the chosen type differs from the stored one, the old property is deleted first so
        // the id is not left under two types.
        if (SUCCEEDED(hr) && stored != PT_UNSPECIFIED && stored != type) {
            SizedSPropTagArray<1> old{1, {PROP_TAG(stored, PROP_ID(asked))}};
            hr = message_->DeleteProps(old.get(), nullptr);
        }
        if (SUCCEEDED(hr)) hr = SetProperty(message_.Get(), p);
        return FAILED(hr) ? Fail(hr, u"The property could not be written") : S_OK;
    }
    HRESULT Save() override {
        // KEEP_OPEN_READWRITE keeps message_ usable for further edits and saves after this call.
        HRESULT hr = message_->SaveChanges(KEEP_OPEN_READWRITE);
        return FAILED(hr) ? Fail(hr, u"The item could not be saved") : S_OK;
    }
    // Deletes the item through its parent folder's DeleteMessages, passing the item's own entry id
    // as a one-entry list. The variant argument is not used.
    HRESULT Delete(VARIANT) override {
        Property id, parent;
        ComPtr<IUnknown> folder;
        HRESULT hr = GetProperty(message_.Get(), PR_ENTRYID, &id);
        if (SUCCEEDED(hr)) hr = GetProperty(message_.Get(), PR_PARENT_ENTRYID, &parent);
        if (SUCCEEDED(hr))
            hr = OpenById(session_, std::get<Binary>(parent.value), MAPI_FOLDER, &folder);
        if (SUCCEEDED(hr)) {
            Binary& bytes = std::get<Binary>(id.value);
            SBinary entry{static_cast<ULONG>(bytes.size()), bytes.data()};
            ENTRYLIST list{1, &entry};
            hr = com::QueryTo<IMAPIFolder>(folder.Get())->DeleteMessages(&list, 0, nullptr, 0);
        }
        return FAILED(hr) ? Fail(hr, u"The item could not be deleted") : S_OK;
    }
    // Items whose class starts with "IPM.Appointment" go out as meeting messages. Everything else
    // is submitted directly, including items whose class cannot be read; rfind at position 0 is a
    // prefix test.
    HRESULT Send() override {
        Property itemClass;
        GetProperty(message_.Get(), PR_MESSAGE_CLASS_W, &itemClass);
        const auto* text = std::get_if<std::u16string>(&itemClass.value);
        bool appointment = text && text->rfind(u"IPM.Appointment", 0) == 0;
        HRESULT hr = appointment ? SendMeeting() : message_->SubmitMessage(0);
        return FAILED(hr) ? Fail(hr, u"The item could not be sent") : S_OK;
    }
    HRESULT get_MAPIOBJECT(IUnknown** message) override {
        if (message == nullptr) return E_POINTER;
        // Exposes the wrapped IMessage itself, typed as IUnknown, rather than a new wrapper.
        return message_.CopyTo(reinterpret_cast<IMessage**>(message));
    }

  private:
    // A meeting's request (or cancellation), sent from the store the appointment is in.
    HRESULT SendMeeting() {
        ComPtr<IMsgStore> store;
        // The store comes from the item's PR_STORE_ENTRYID, so an item without one cannot be sent
        // as a meeting.
        HRESULT hr = OpenStoreOf(session_, message_.Get(), &store);
        return SUCCEEDED(hr) ? SendMeetingMessage(store.Get(), message_.Get()) : hr;
    }

    // The type the item keeps property `tag`'s id in, else the named-property table's type
    // for it, else the tag's own; PT_UNSPECIFIED when none of them tells.
    ULONG StoredType(ULONG tag) {
        SPropTagArray* list = nullptr;
        // The item's own property list is searched first. If GetPropList fails, the search moves
        // on to the named-property lookup.
        if (SUCCEEDED(message_->GetPropList(0, &list))) {
            MapiPtr<SPropTagArray> owned(list);
            for (ULONG i = 0; i < list->cValues; ++i)
                if (PROP_ID(list->aulPropTag[i]) == PROP_ID(tag))
                    return PROP_TYPE(list->aulPropTag[i]);
        }
        // Ids from 0x8000 up are named properties. Their name is resolved, then matched against
        // the known table for numeric names, or against the keywords name for string names.
        if (PROP_ID(tag) >= 0x8000) {
            SizedSPropTagArray<1> tags{1, {PROP_TAG(PT_UNSPECIFIED, PROP_ID(tag))}};
            SPropTagArray* asked = tags.get();
            ULONG count = 0;
            MAPINAMEID** names = nullptr;
            if (SUCCEEDED(message_->GetNamesFromIDs(&asked, nullptr, 0, &count, &names)) &&
                count == 1) {
                // The names buffer is taken into MapiPtr so it is freed on each return path out of
                // this block.
                MapiPtr<MAPINAMEID*> owned(names);
                const MAPINAMEID* name = names[0];
                if (name && name->ulKind == MNID_ID) {
                    if (const auto* known = FindNamedProperty(*name->lpguid, name->Kind.lID))
                        return known->type;
                } else if (name && name->lpguid && *name->lpguid == PS_PUBLIC_STRINGS &&
                           name->Kind.lpwstrName &&
                           std::u16string_view(name->Kind.lpwstrName) == kKeywordsName) {
                    return PT_MV_UNICODE;
                }
            }
        }
        return PROP_TYPE(tag);
    }

    HRESULT Set(const Property& value) {
        HRESULT hr = SetProperty(message_.Get(), value);
        return FAILED(hr) ? Fail(hr, u"The property could not be written") : S_OK;
    }
    // A missing property reads as an empty string with S_OK, as in GetLong and GetDate, which give
    // 0.
    HRESULT GetText(ULONG tag, BSTR* text) {
        if (text == nullptr) return E_POINTER;
        Property value;
        HRESULT hr = GetProperty(message_.Get(), tag, &value);
        *text = com::Bstr(SUCCEEDED(hr) ? std::get<std::u16string>(value.value) : u"").Detach();
        return S_OK;
    }
    HRESULT SetText(ULONG tag, BSTR text) {
        return Set({tag, std::u16string(com::BstrView(text))});
    }
    HRESULT GetLong(ULONG tag, LONG* value) {
        if (value == nullptr) return E_POINTER;
        Property p;
        *value =
            SUCCEEDED(GetProperty(message_.Get(), tag, &p)) ? std::get<std::int32_t>(p.value) : 0;
        return S_OK;
    }
    HRESULT GetDate(ULONG tag, DATE* date) {
        if (date == nullptr) return E_POINTER;
        Property p;
        *date = SUCCEEDED(GetProperty(message_.Get(), tag, &p))
                    ? LocalDateOfTicks(std::get<std::int64_t>(p.value))
                    : 0;
        return S_OK;
    }
    // A named property of the table, read as the automation type of `out`; the zero value
    // when the item does not have it.
    template <class T>
    HRESULT GetNamed(const GUID& set, LONG id, T* out) {
        if (out == nullptr) return E_POINTER;
        const NamedPropertyInfo* info = FindNamedProperty(set, id);
        ULONG tag = 0;
        Property p;
        HRESULT hr = NamedTag(message_.Get(), set, id, info->type, &tag);
        if (SUCCEEDED(hr)) hr = GetProperty(message_.Get(), tag, &p);
        bool found = SUCCEEDED(hr);
        if constexpr (std::is_same_v<T, BSTR>) {
            *out = com::Bstr(found ? std::get<std::u16string>(p.value) : u"").Detach();
        } else if constexpr (std::is_same_v<T, DATE>) {
            *out = found ? LocalDateOfTicks(std::get<std::int64_t>(p.value)) : 0;
        } else if constexpr (std::is_same_v<T, VARIANT_BOOL>) {
            *out = found && std::get<bool>(p.value) ? com::VARIANT_TRUE : com::VARIANT_FALSE;
        } else {
            // LONG outputs use get_if, so a stored value that is not a 32-bit integer reads as 0.
            const auto* number = found ? std::get_if<std::int32_t>(&p.value) : nullptr;
            *out = number ? *number : 0;
        }
        return S_OK;
    }
    // The tag is requested with the type that the named-property table gives for this set and id.
    HRESULT SetNamed(const GUID& set, LONG id, Property::Value value) {
        ULONG tag = 0;
        HRESULT hr = NamedTag(message_.Get(), set, id, FindNamedProperty(set, id)->type, &tag);
        return FAILED(hr) ? Fail(hr, u"The property has no tag") : Set({tag, std::move(value)});
    }

    // A start or end: the appointment's own property and the common one Outlook keeps beside.
    HRESULT SetTime(LONG appointmentId, LONG commonId, DATE local) {
        // The DATE is converted to UTC ticks once and written to both properties. If the
        // appointment property fails, the common one is not written.
        Property::Value ticks(TicksOfLocalDate(local));
        HRESULT hr = SetNamed(PSETID_Appointment, appointmentId, ticks);
        return FAILED(hr) ? hr : SetNamed(PSETID_Common, commonId, ticks);
    }

    const SessionPtr session_;
    const ComPtr<IMessage> message_;
};

}  // namespace

// An empty message gives MAPI_E_NOT_FOUND and leaves *out untouched. Otherwise the caller receives
// the new object's reference through Detach.
HRESULT NewItem(const SessionPtr& session, ComPtr<IMessage> message, IRDOMail** out) {
    if (!message) return MAPI_E_NOT_FOUND;
    *out = com::MakeObject<RDOMail>(session, std::move(message)).Detach();
    return S_OK;
}

}  // namespace rdo
