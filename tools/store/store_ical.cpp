// store export ITEM|FOLDER FILE.ics and store import FOLDER FILE.ics: appointments as the
// calendar files every other program reads and writes, on the mapping the calendar-server
// stores use (platform/mapi ical_map, ical_file).
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "com/bstr.h"
#include "ical_file.h"
#include "ical_map.h"
#include "mapi/entryid.h"
#include "mapi/named_props.h"
#include "store_commands.h"

namespace storetool {

namespace {

// A whole calendar, more than one item may be.
constexpr std::streamoff kMaxFileBytes = 64 << 20;

bool IsAppointment(const MessageContent& content) {
    const Property* p = FindProperty(content.props, PR_MESSAGE_CLASS_W);
    const auto* text = p != nullptr ? std::get_if<std::u16string>(&p->value) : nullptr;
    return text != nullptr && text->rfind(u"IPM.Appointment", 0) == 0;
}

// The UID an item goes out with: from its global object id, else from its entry identifier.
HRESULT UidOf(StoreFile& store, StoreFile::Key key, const MessageContent& content,
              std::string* uid) {
    PropertyName name;
    name.set = PSETID_Meeting;
    name.id = PidLidGlobalObjectId;
    ULONG id = 0;
    HRESULT hr = store.IdFromName(name, false, &id);
    if (FAILED(hr) && hr != MAPI_E_NOT_FOUND) return hr;
    const Property* p =
        SUCCEEDED(hr) ? FindProperty(content.props, PROP_TAG(PT_BINARY, id)) : nullptr;
    if (p != nullptr) {
        *uid = UidOfGlobalObjectId(std::get<Binary>(p->value));
    } else {
        Binary entry = store.EntryIdOf(ObjectKind::kMessage, key);
        *uid = UidOfGlobalObjectId(entry);
    }
    return S_OK;
}

HRESULT CalendarOf(StoreFile& store, StoreFile::Key key, std::string* ics, bool* appointment) {
    MessageContent content;
    HRESULT hr = store.MessageContentOf(key, &content);
    if (FAILED(hr)) return hr;
    *appointment = IsAppointment(content);
    if (!*appointment) return S_OK;
    std::string uid;
    hr = UidOf(store, key, content, &uid);
    return SUCCEEDED(hr) ? AppointmentToIcal(content, &store, uid, ics) : hr;
}

// Writes `text` to `path` through a neighbour file, so that a failed write leaves no half file.
bool WriteWhole(const std::string& path, const std::string& text) {
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::remove(partial.c_str());
            return false;
        }
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

int FailFile(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "store: %s: %s\n", path.c_str(), why.c_str());
    return 1;
}

// The appointments of `items` (calendar texts of a file), each as the store will keep it.
// False, with the reason, for the first one that does not read.
bool ReadEvents(StoreFile& store, const std::vector<std::string>& items,
                std::vector<MessageContent>* contents, std::string* why) {
    for (size_t i = 0; i < items.size(); ++i) {
        MessageContent content;
        std::string uid;
        if (FAILED(IcalToAppointment(items[i], &store, nullptr, &content, &uid))) {
            *why = "event " + std::to_string(i + 1) + " of " + std::to_string(items.size()) +
                   (uid.empty() ? "" : " (UID " + uid + ")") +
                   " is no appointment a store can hold (a time out of range, or too large)";
            return false;
        }
        if (FindProperty(content.props, PR_MESSAGE_CLASS_W) == nullptr)
            content.props.push_back({PR_MESSAGE_CLASS_W, std::u16string(u"IPM.Appointment")});
        if (FindProperty(content.props, PR_MESSAGE_FLAGS) == nullptr)
            content.props.push_back({PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ}});
        contents->push_back(std::move(content));
    }
    return true;
}

}  // namespace

bool IsCalendarFile(const std::string& path) {
    if (path.size() < 4) return false;
    std::string ending = path.substr(path.size() - 4);
    for (char& c : ending)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ending == ".ics";
}

int ExportCalendar(const std::vector<OpenStore>& stores, const std::string& what,
                   const std::string& path) {
    const OpenStore* store = nullptr;
    std::vector<std::string> items;
    if (what.rfind("\\\\", 0) == 0) {  // a folder: every appointment in it
        StoreFile::Key folder = 0;
        std::vector<StoreFile::Key> keys;
        HRESULT hr = FindFolderByPath(stores, what, &store, &folder);
        if (SUCCEEDED(hr)) hr = store->file->Messages(folder, &keys);
        if (FAILED(hr)) return Fail(what, hr);
        for (StoreFile::Key key : keys) {
            std::string ics;
            bool appointment = false;
            hr = CalendarOf(*store->file, key, &ics, &appointment);
            if (FAILED(hr)) return Fail(what, hr);
            if (appointment) items.push_back(std::move(ics));
        }
    } else {
        StoreFile::Key key = 0;
        std::string ics;
        bool appointment = false;
        HRESULT hr = FindMessage(stores, what, &store, &key);
        if (SUCCEEDED(hr)) hr = CalendarOf(*store->file, key, &ics, &appointment);
        if (FAILED(hr)) return Fail("item " + what, hr);
        if (!appointment) return FailFile("item " + what, "is no appointment");
        items.push_back(std::move(ics));
    }
    std::string file;
    HRESULT hr = JoinCalendars(items, &file);
    if (FAILED(hr)) return Fail(what, hr);
    if (!WriteWhole(path, file)) return FailFile(path, "cannot be written");
    return 0;
}

int ImportCalendar(const std::vector<OpenStore>& stores, const std::string& folderPath,
                   const std::string& path) {
    const OpenStore* store = nullptr;
    StoreFile::Key folder = 0;
    HRESULT hr = FindFolderByPath(stores, folderPath, &store, &folder);
    if (FAILED(hr)) return Fail(folderPath, hr);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return FailFile(path, "cannot be read");
    if (in.tellg() > kMaxFileBytes) return FailFile(path, "is larger than 64 MiB");
    in.seekg(0);
    std::ostringstream text;
    text << in.rdbuf();

    // Every event is read before any is written: a file that fails imports nothing.
    std::vector<std::string> items;
    std::vector<MessageContent> contents;
    std::string why;
    if (FAILED(SplitCalendar(text.str(), &items, &why)) ||
        !ReadEvents(*store->file, items, &contents, &why))
        return FailFile(path, why + "; nothing was imported");
    std::vector<StoreFile::Key> saved;
    for (const MessageContent& content : contents) {
        StoreFile::Key key = 0;
        hr = store->file->SaveMessageContent(folder, content, &key);
        if (FAILED(hr)) {
            for (StoreFile::Key done : saved)
                store->file->DeleteMessage(done);
            return Fail(folderPath + " (nothing of " + path + " was imported)", hr);
        }
        saved.push_back(key);
    }
    for (StoreFile::Key key : saved) {
        Binary id = store->file->EntryIdOf(ObjectKind::kMessage, key);
        std::printf("%s\n", HexFromBin(id.data(), id.size()).c_str());
    }
    return 0;
}

}  // namespace storetool
