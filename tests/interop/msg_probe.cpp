// Our side of the Outlook item file interoperability tests.
//   msg_probe summary FILE   prints JSON as msg_node.js does: subject, message class, body,
//                            recipients, attachments (name, size, embedded subject)
//   msg_probe samples DIR    writes sample messages into DIR and DIR/expected.json (what any
//                            reader should find in them); recurring.msg is a weekly series
//                            with a changed and a deleted occurrence, whose recurrence value
//                            (hex) and fields are in DIR/recurrence.json
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "mapi/imessage.h"
#include "mapi/recurrence.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "storage/storage.h"

using namespace mapi;
namespace recur = mapi::recur;

namespace {

constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);
constexpr ULONG PR_SMTP_ADDRESS_W = PROP_TAG(PT_UNICODE, 0x39FE);
constexpr ULONG PR_INTERNET_CPID = PROP_TAG(PT_LONG, 0x3FDE);
constexpr GUID PSETID_Appointment = MakeGuid("00062002-0000-0000-C000-000000000046");
constexpr GUID PS_PUBLIC_STRINGS = MakeGuid("00020329-0000-0000-C000-000000000046");

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A text property asked for as Unicode, as UTF-8; empty when missing.
std::string TextOf(IMAPIProp* object, ULONG tag) {
    SPropValue* value = nullptr;
    if (FAILED(HrGetOneProp(object, tag, &value))) return "";
    // HrGetOneProp allocated the value, so it is converted to UTF-8 before MAPIFreeBuffer releases
    // it. Callers ask for _W tags, so lpszW is the member to read.
    std::string text = Utf16ToUtf8(value->Value.lpszW);
    MAPIFreeBuffer(value);
    return text;
}

// Reads a column from a row already fetched, with no call to the store. A column the row lacks
// comes back with a type other than PT_UNICODE (PT_ERROR in MAPI rows). The type check then yields
// empty instead of reading that value as a string pointer.
std::string TextIn(const SRow& row, ULONG tag) {
    const SPropValue* value = PpropFindProp(row.lpProps, row.cValues, tag);
    return value && PROP_TYPE(value->ulPropTag) == PT_UNICODE ? Utf16ToUtf8(value->Value.lpszW)
                                                              : "";
}

// Builds one JSON object by hand in a fixed key order: subject, messageClass, body, then a
// recipients array and an attachments array. The summary command and expected.json both come from
// this function, so they share one format.
std::string Summary(IMessage* message) {
    std::string out = "{\"subject\":" + Json(TextOf(message, PR_SUBJECT_W)) +
                      ",\"messageClass\":" + Json(TextOf(message, PR_MESSAGE_CLASS_W)) +
                      ",\"body\":" + Json(TextOf(message, PR_BODY_W)) + ",\"recipients\":[";
    ComPtr<IMAPITable> table;
    SRowSet* rows = nullptr;
    // Laid out as an SPropTagArray: the leading 3 is cValues and the three tags follow, which is
    // why the array is reinterpreted below.
    ULONG recipientColumns[] = {3, PR_DISPLAY_NAME_W, PR_SMTP_ADDRESS_W, PR_EMAIL_ADDRESS_W};
    // If the table or the row query fails, the recipients array stays empty rather than the whole
    // summary failing.
    if (SUCCEEDED(message->GetRecipientTable(0, table.Put())) &&
        SUCCEEDED(HrQueryAllRows(table.Get(), reinterpret_cast<SPropTagArray*>(recipientColumns),
                                 nullptr, nullptr, 0, &rows))) {
        for (ULONG i = 0; i < rows->cRows; ++i) {
            std::string email = TextIn(rows->aRow[i], PR_SMTP_ADDRESS_W);
            // Prefers the SMTP address and falls back to PR_EMAIL_ADDRESS_W, so a recipient that
            // lacks the SMTP column still shows an email.
            if (email.empty()) email = TextIn(rows->aRow[i], PR_EMAIL_ADDRESS_W);
            // A comma goes before every row after index 0; two rows give [{...},{...}].
            out += std::string(i ? "," : "") +
                   "{\"name\":" + Json(TextIn(rows->aRow[i], PR_DISPLAY_NAME_W)) +
                   ",\"email\":" + Json(email) + "}";
        }
        FreeProws(rows);
    }
    out += "],\"attachments\":[";
    // Only the attachment number is read from the table; every other value comes from opening the
    // attachment itself. As above, the count 1 comes first, then the tag.
    ULONG attachColumns[] = {1, PR_ATTACH_NUM};
    rows = nullptr;
    if (SUCCEEDED(message->GetAttachmentTable(0, table.Put())) &&
        SUCCEEDED(HrQueryAllRows(table.Get(), reinterpret_cast<SPropTagArray*>(attachColumns),
                                 nullptr, nullptr, 0, &rows))) {
        for (ULONG i = 0; i < rows->cRows; ++i) {
            ComPtr<IAttach> attach;
            // PR_ATTACH_NUM is the sole column, so lpProps[0] holds it. An attachment that cannot
            // be opened is skipped.
            if (FAILED(message->OpenAttach(static_cast<ULONG>(rows->aRow[i].lpProps[0].Value.l),
                                           nullptr, 0, attach.Put())))
                continue;
            // The name falls back from the long file name to the short one, then to the display
            // name. An attachment made by AddEmbedded only has PR_DISPLAY_NAME_W.
            std::string name = TextOf(attach.Get(), PR_ATTACH_LONG_FILENAME_W);
            if (name.empty()) name = TextOf(attach.Get(), PR_ATTACH_FILENAME_W);
            if (name.empty()) name = TextOf(attach.Get(), PR_DISPLAY_NAME_W);
            out += std::string(i ? "," : "") + "{\"name\":" + Json(name);
            ComPtr<IUnknown> embedded;
            SPropValue* data = nullptr;
            // Opening the data as a message is tried first. An embedded message reports its
            // subject and no size, a by-value file reports the byte count of PR_ATTACH_DATA_BIN,
            // and anything else reports size 0. The report.pdf sample of 100 * 1024 bytes gives
            // "size":102400.
            if (SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IidOf<IMessage>(), 0, 0,
                                               embedded.Put()))) {
                out += ",\"embeddedSubject\":" +
                       Json(TextOf(static_cast<IMessage*>(embedded.Get()), PR_SUBJECT_W));
            } else if (SUCCEEDED(HrGetOneProp(attach.Get(), PR_ATTACH_DATA_BIN, &data))) {
                const SBinary& bytes = data->Value.bin;
                out += ",\"size\":" + std::to_string(bytes.cb);
                MAPIFreeBuffer(data);
            } else {
                out += ",\"size\":0";
            }
            out += "}";
        }
        FreeProws(rows);
    }
    return out + "]}";
}

// ---- samples ------------------------------------------------------------------------------

void SetText(IMAPIProp* object, ULONG tag, const std::u16string& text) {
    // The value points into the caller's string, so text must stay alive until SetProps returns.
    // The result of SetProps is not checked.
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = const_cast<char16_t*>(text.c_str());
    object->SetProps(1, &value, nullptr);
}

// Maps a named property to a tag: by numeric ID when name is null, else by string name, within the
// given set. The tag keeps the ID the lookup assigned but takes the requested type. For example,
// an ID asked for with PT_SYSTIME gives PROP_TAG(PT_SYSTIME, assigned ID). Returns 0 on failure.
ULONG Named(IMAPIProp* object, const GUID& set, LONG id, const char16_t* name, ULONG type) {
    MAPINAMEID entry{const_cast<GUID*>(&set), name ? MNID_STRING : MNID_ID, {}};
    if (name)
        entry.Kind.lpwstrName = const_cast<char16_t*>(name);
    else
        entry.Kind.lID = id;
    MAPINAMEID* names[] = {&entry};
    SPropTagArray* tags = nullptr;
    // MAPI_CREATE makes the first use of a name in this message get an ID assigned rather than
    // fail.
    if (FAILED(object->GetIDsFromNames(1, names, MAPI_CREATE, &tags))) return 0;
    ULONG tag = PROP_TAG(type, PROP_ID(tags->aulPropTag[0]));
    MAPIFreeBuffer(tags);
    return tag;
}

void AddRecipient(IMessage* message, const std::u16string& name, const std::u16string& email,
                  LONG type) {
    // A local copy, because lpszW needs a non-const pointer; it lives until ModifyRecipients
    // returns.
    std::u16string smtp = u"SMTP";
    SPropValue props[5] = {};
    props[0].ulPropTag = PR_DISPLAY_NAME_W;
    props[0].Value.lpszW = const_cast<char16_t*>(name.c_str());
    props[1].ulPropTag = PR_EMAIL_ADDRESS_W;
    props[1].Value.lpszW = const_cast<char16_t*>(email.c_str());
    props[2].ulPropTag = PR_ADDRTYPE_W;
    props[2].Value.lpszW = smtp.data();
    props[3].ulPropTag = PR_RECIPIENT_TYPE;
    props[3].Value.l = type;
    // The same email fills both address properties, so Summary's SMTP-first lookup finds it either
    // way.
    props[4].ulPropTag = PR_SMTP_ADDRESS_W;
    props[4].Value.lpszW = const_cast<char16_t*>(email.c_str());
    // One ADRENTRY with five properties; MODRECIP_ADD adds it next to any recipients already
    // present.
    ADRLIST list{1, {{0, 5, props}}};
    message->ModifyRecipients(MODRECIP_ADD, &list);
}

void AddFile(IMessage* message, const std::u16string& name, const Binary& data) {
    ULONG number = 0;
    ComPtr<IAttach> attach;
    // The assigned attachment number is not used; the attachment is reached through attach.
    message->CreateAttach(nullptr, 0, &number, attach.Put());
    SPropValue props[4] = {};
    props[0].ulPropTag = PR_ATTACH_METHOD;
    props[0].Value.l = ATTACH_BY_VALUE;
    props[1].ulPropTag = PR_ATTACH_LONG_FILENAME_W;
    props[1].Value.lpszW = const_cast<char16_t*>(name.c_str());
    props[2].ulPropTag = PR_ATTACH_FILENAME_W;
    props[2].Value.lpszW = const_cast<char16_t*>(name.c_str());
    props[3].ulPropTag = PR_ATTACH_DATA_BIN;
    // Points at data's bytes, so data must stay alive through SetProps. The report passed in lives
    // for the whole of Samples.
    props[3].Value.bin = {static_cast<ULONG>(data.size()), const_cast<BYTE*>(data.data())};
    attach->SetProps(4, props, nullptr);
    // Saves only the attachment; it reaches the file when WriteSample saves the outer message.
    attach->SaveChanges(0);
}

void AddEmbedded(IMessage* message, const std::u16string& subject, const std::u16string& body) {
    ULONG number = 0;
    ComPtr<IAttach> attach;
    message->CreateAttach(nullptr, 0, &number, attach.Put());
    // The display name is the only name this attachment gets, and it is the one Summary falls back
    // to.
    SetText(attach.Get(), PR_DISPLAY_NAME_W, subject);
    ComPtr<IUnknown> object;
    // MAPI_CREATE | MAPI_MODIFY opens a new, writable message as the attachment's data; the result
    // is not checked.
    attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IidOf<IMessage>(), 0, MAPI_CREATE | MAPI_MODIFY,
                         object.Put());
    auto* inner = static_cast<IMessage*>(object.Get());
    SetText(inner, PR_MESSAGE_CLASS_W, u"IPM.Note");
    SetText(inner, PR_SUBJECT_W, subject);
    SetText(inner, PR_BODY_W, body);
    // The inner message needs its own code page because WriteSample sets it only on the outer one;
    // 65001 is the UTF-8 code page.
    SPropValue codePage{};
    codePage.ulPropTag = PR_INTERNET_CPID;
    codePage.Value.l = 65001;
    inner->SetProps(1, &codePage, nullptr);
    AddRecipient(inner, u"Inner Reader", u"inner@example.com", MAPI_TO);
    // Saves in order from the inside out: the inner message before its attachment, and the
    // attachment before WriteSample saves the outer message.
    inner->SaveChanges(0);
    attach->SaveChanges(0);
}

// Fills size bytes from a fixed-seed linear congruential generator, so every run writes the same
// attachment content. Each byte is bits 16 to 23 of the 32-bit state, which wraps modulo 2^32.
Binary Pattern(size_t size) {
    Binary bytes(size);
    std::uint32_t state = 12345;
    for (BYTE& b : bytes) {
        state = state * 1103515245 + 12345;
        b = static_cast<BYTE>(state >> 16);
    }
    return bytes;
}

// Mondays and Thursdays 10:00-10:30 from 2026-12-14, eight occurrences; the one of 12-17
// moved to 14:00 with a subject and room of its own, the one of 12-24 deleted.
recur::AppointmentRecurrence WeeklySeries() {
    recur::Choice choice{.frequency = recur::Frequency::kWeekly,
                         .dayMask = recur::day::kMonday | recur::day::kThursday,
                         .end = recur::EndType::kEndAfterCount,
                         .count = 8};
    recur::AppointmentRecurrence r;
    // The start is the first day's MinutesOf plus 600 minutes, the 10:00 above; 30 is the duration
    // in minutes.
    recur::MakeRecurrence(choice, recur::MinutesOf({2026, 12, 14}) + 600, 30, &r);
    // Gives each date in the same minute units as MinutesOf, narrowed to the 32 bits the pattern
    // lists hold.
    const auto day = [](unsigned d) { return static_cast<std::uint32_t>(recur::MinutesOf({2026, 12, d})); };
    // day(17) is in both lists: deleted for its original slot and modified for its replacement.
    // day(24) is only deleted.
    r.pattern.deletedDates = {day(17), day(24)};
    r.pattern.modifiedDates = {day(17)};
    recur::Exception& e = r.exceptions.emplace_back();
    // day(17) + 840 minutes is 14:00. originalStart ties the exception to the 10:00 slot it
    // replaces.
    e.start = day(17) + 14 * 60;
    e.end = e.start + 30;
    e.originalStart = day(17) + 600;
    // Only the flagged fields override the series; subject and location are each set in both the
    // 8-bit and the UTF-16 form.
    e.overrideFlags = recur::override_flag::kSubject | recur::override_flag::kLocation;
    e.subject8 = "Weekly sync (moved)";
    e.subject = u"Weekly sync (moved)";
    e.location8 = "Room 2.01";
    e.location = u"Room 2.01";
    return r;
}

// Upper-case hex, two digits per byte: 0x3C gives digits[3] and digits[12], so "3C".
std::string Hex(const recur::Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (auto b : bytes) text += {digits[b >> 4], digits[b & 15]};
    return text;
}

// What a reader of recurring.msg should find: the value's bytes and its main fields, named
// as @kenjiuno/msgreader names them.
std::string RecurrenceJson(const recur::AppointmentRecurrence& r) {
    // Joins numbers with commas, adding one only once text holds more than "[", so {5, 7} gives
    // "[5,7]".
    auto list = [](const std::vector<std::uint32_t>& values) {
        std::string text = "[";
        for (auto v : values) text += (text.size() > 1 ? "," : "") + std::to_string(v);
        return text + "]";
    };
    // at(0) throws when there is no exception; WeeklySeries always adds exactly one.
    const recur::Exception& e = r.exceptions.at(0);
    // The blob is recur::Write of WeeklySeries, the same call recurring.msg stores. The hex
    // therefore matches the stored property for as long as WeeklySeries builds the same series
    // each time.
    return "{\"blob\":\"" + Hex(recur::Write(r)) + "\",\"recurFrequency\":" +
           std::to_string(static_cast<int>(r.pattern.frequency)) + ",\"patternType\":" +
           std::to_string(static_cast<int>(r.pattern.type)) + ",\"period\":" + std::to_string(r.pattern.period) +
           ",\"endType\":" + std::to_string(r.pattern.endType) + ",\"occurrenceCount\":" +
           std::to_string(r.pattern.occurrenceCount) + ",\"startDate\":" + std::to_string(r.pattern.startDate) +
           ",\"endDate\":" + std::to_string(r.pattern.endDate) +
           ",\"deletedInstanceDates\":" + list(r.pattern.deletedDates) +
           ",\"modifiedInstanceDates\":" + list(r.pattern.modifiedDates) +
           ",\"startTimeOffset\":" + std::to_string(r.startTimeOffset) +
           ",\"endTimeOffset\":" + std::to_string(r.endTimeOffset) + ",\"exception\":{\"startDateTime\":" +
           std::to_string(e.start) + ",\"originalStartTime\":" + std::to_string(e.originalStart) +
           ",\"subject\":\"" + e.subject8 + "\",\"location\":\"" + e.location8 + "\"}}";
}

// Creates a compound file at path, replacing any existing one because of STGM_CREATE, and wraps it
// as a message. It then lets fill set the content and saves once. If creating or opening fails,
// fill never runs and that HRESULT is returned.
HRESULT WriteSample(const std::string& path, const std::function<void(IMessage*)>& fill) {
    ComPtr<com::IStorage> storage;
    ComPtr<IMessage> message;
    HRESULT hr = storage::StgCreateDocfile(
        path.c_str(), com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE, 0,
        storage.Put());
    if (SUCCEEDED(hr))
        hr = OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                            MAPIGetDefaultMalloc(), nullptr, storage.Get(), nullptr, 0, 0,
                            message.Put());
    if (FAILED(hr)) return hr;
    fill(message.Get());
    SPropValue codePage{};  // as mail clients mark their messages' text
    codePage.ulPropTag = PR_INTERNET_CPID;
    codePage.Value.l = 65001;
    // Set after fill, so every sample carries it whatever fill wrote.
    message->SetProps(1, &codePage, nullptr);
    return message->SaveChanges(0);
}

int Samples(const std::string& dir) {
    // Built once and captured by reference in attachment.msg's fill, so it outlives every use; 100
    // * 1024 is 102400 bytes.
    const Binary report = Pattern(100 * 1024);
    struct Sample {
        const char* file;
        std::function<void(IMessage*)> fill;
    };
    const Sample samples[] = {
        {"plain.msg",
         [](IMessage* m) {
             SetText(m, PR_MESSAGE_CLASS_W, u"IPM.Note");
             SetText(m, PR_SUBJECT_W, u"Gr\u00fc\u00dfe \u2013 plain mail");
             SetText(m, PR_BODY_W, u"Hello W\u00f6rld\r\n\u4e2d\u6587 line two");
             AddRecipient(m, u"Ann Example", u"ann@example.com", MAPI_TO);
         }},
        {"appointment.msg",
         [](IMessage* m) {
             SetText(m, PR_MESSAGE_CLASS_W, u"IPM.Appointment");
             SetText(m, PR_SUBJECT_W, u"Planning meeting");
             SetText(m, PR_BODY_W, u"Agenda follows.");
             // Named IDs are mapped within each message, so the tag is looked up through m rather
             // than fixed.
             SetText(m, Named(m, PSETID_Appointment, 0x8208, nullptr, PT_UNICODE), u"Room 4.12");
             SPropValue times[3] = {};
             times[0].ulPropTag = Named(m, PSETID_Appointment, 0x820D, nullptr, PT_SYSTIME);
             times[0].Value.ft = {0x1E8F8000, 0x01DB6A3C};
             times[1].ulPropTag = Named(m, PSETID_Appointment, 0x820E, nullptr, PT_SYSTIME);
             times[1].Value.ft = {0x87A6C000, 0x01DB6A3C};
             char16_t* categories[] = {const_cast<char16_t*>(u"Blue Category"),
                                       const_cast<char16_t*>(u"Team")};
             // A string-named, multi-valued property in PS_PUBLIC_STRINGS holding both category
             // strings.
             times[2].ulPropTag = Named(m, PS_PUBLIC_STRINGS, 0, u"Keywords", PT_MV_UNICODE);
             times[2].Value.MVszW = {2, categories};
             m->SetProps(3, times, nullptr);
         }},
        {"three_recipients.msg",
         [](IMessage* m) {
             SetText(m, PR_MESSAGE_CLASS_W, u"IPM.Note");
             SetText(m, PR_SUBJECT_W, u"Three recipients");
             SetText(m, PR_BODY_W, u"To, Cc and Bcc.");
             AddRecipient(m, u"Ann Example", u"ann@example.com", MAPI_TO);
             AddRecipient(m, u"Bob Example", u"bob@example.com", MAPI_CC);
             AddRecipient(m, u"Carol Example", u"carol@example.com", MAPI_BCC);
         }},
        {"attachment.msg",
         [&report](IMessage* m) {
             SetText(m, PR_MESSAGE_CLASS_W, u"IPM.Note");
             SetText(m, PR_SUBJECT_W, u"With a report");
             SetText(m, PR_BODY_W, u"See the attachment.");
             AddRecipient(m, u"Ann Example", u"ann@example.com", MAPI_TO);
             AddFile(m, u"report.pdf", report);
         }},
        {"recurring.msg",
         [](IMessage* m) {
             SetText(m, PR_MESSAGE_CLASS_W, u"IPM.Appointment");
             SetText(m, PR_SUBJECT_W, u"Weekly sync");
             SetText(m, PR_BODY_W, u"Every Monday and Thursday.");
             SetText(m, Named(m, PSETID_Appointment, 0x8208, nullptr, PT_UNICODE), u"Room 4.12");
             // The series is built once here, and the blob, the describing text and the recurrence
             // type all come from it. blob and text must outlive SetProps, since the props point
             // into them.
             const recur::AppointmentRecurrence series = WeeklySeries();
             recur::Bytes blob = recur::Write(series);
             std::u16string text = recur::Describe(series);
             SPropValue props[4] = {};
             props[0].ulPropTag = Named(m, PSETID_Appointment, 0x8216, nullptr, PT_BINARY);
             props[0].Value.bin = {static_cast<ULONG>(blob.size()), blob.data()};
             props[1].ulPropTag = Named(m, PSETID_Appointment, 0x8223, nullptr, PT_BOOLEAN);
             props[1].Value.b = 1;
             props[2].ulPropTag = Named(m, PSETID_Appointment, 0x8231, nullptr, PT_LONG);
             props[2].Value.l = recur::RecurrenceType(series.pattern);
             props[3].ulPropTag = Named(m, PSETID_Appointment, 0x8232, nullptr, PT_UNICODE);
             props[3].Value.lpszW = text.data();
             m->SetProps(4, props, nullptr);
         }},
        {"embedded.msg",
         [](IMessage* m) {
             SetText(m, PR_MESSAGE_CLASS_W, u"IPM.Note");
             SetText(m, PR_SUBJECT_W, u"FW: inner");
             SetText(m, PR_BODY_W, u"Forwarded below.");
             AddRecipient(m, u"Ann Example", u"ann@example.com", MAPI_TO);
             AddEmbedded(m, u"Inner subject", u"Inner body");
         }},
    };
    std::string expected = "{";
    for (const Sample& sample : samples) {
        std::string path = dir + "/" + sample.file;
        HRESULT hr = WriteSample(path, sample.fill);
        // A failed sample stops the run with exit code 1 before expected.json or recurrence.json
        // is written.
        if (FAILED(hr)) {
            std::fprintf(stderr, "msg_probe: %s: 0x%08X\n", path.c_str(),
                         static_cast<unsigned>(hr));
            return 1;
        }
        ComPtr<com::IStorage> storage;
        ComPtr<IMessage> message;
        // Each sample is read back through the same open path as the summary command, so
        // expected.json records what this reader finds, not what fill meant to write. The open
        // results are not checked; a message that could not be opened is recorded as null.
        storage::StgOpenStorage(path.c_str(), nullptr, com::STGM_READ | com::STGM_SHARE_DENY_WRITE,
                                nullptr, 0, storage.Put());
        OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, storage.Get(), nullptr,
                       0, 0, message.Put());
        // Keys are the file names, with a comma once anything follows the opening brace.
        expected += std::string(expected.size() > 1 ? "," : "") + Json(sample.file) + ":" +
                    (message ? Summary(message.Get()) : "null");
    }
    expected += "}";
    FILE* out = std::fopen((dir + "/expected.json").c_str(), "w");
    if (out == nullptr) return 1;
    std::fputs(expected.c_str(), out);
    std::fclose(out);
    out = std::fopen((dir + "/recurrence.json").c_str(), "w");
    if (out == nullptr) return 1;
    // Recomputed from WeeklySeries, which builds the same series as the one stored in
    // recurring.msg.
    std::fputs(RecurrenceJson(WeeklySeries()).c_str(), out);
    std::fclose(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // samples is matched first. Any other argument list except exactly summary FILE prints the
    // usage and exits with 2.
    if (argc == 3 && std::strcmp(argv[1], "samples") == 0) return Samples(argv[2]);
    if (argc != 3 || std::strcmp(argv[1], "summary") != 0) {
        std::fputs("usage: msg_probe summary FILE | samples DIR\n", stderr);
        return 2;
    }
    ComPtr<com::IStorage> storage;
    ComPtr<IMessage> message;
    HRESULT hr = storage::StgOpenStorage(
        argv[2], nullptr, com::STGM_READ | com::STGM_SHARE_DENY_WRITE, nullptr, 0, storage.Put());
    if (SUCCEEDED(hr))
        hr = OpenIMsgOnIStg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, storage.Get(),
                            nullptr, 0, 0, message.Put());
    // Exits with 1 and the HRESULT in hex when the file cannot be opened as a storage or as a
    // message.
    if (FAILED(hr)) {
        std::fprintf(stderr, "msg_probe: %s: 0x%08X\n", argv[2], static_cast<unsigned>(hr));
        return 1;
    }
    std::puts(Summary(message.Get()).c_str());
    return 0;
}
