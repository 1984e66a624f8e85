// store export ITEM|FOLDER FILE.ics and store import FOLDER FILE.ics: appointments as the
// calendar files every other program reads and writes, on the mapping the calendar-server
// stores use (platform/mapi ical_map, ical_file).
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "com/bstr.h"
#include "ical_file.h"
#include "ical_map.h"
#include "mapi/entryid.h"
#include "mapi/named_props.h"
#include "store_commands.h"
#include "win/guid.h"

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

// The store's names, and the names a file's items would add held aside until an item is saved:
// a file that is refused, or an item that is not saved, adds no name to the store (its ids are
// few and never given back). Names held aside have ids from 0xFFFE down, which the store has
// not given out (it gives them out in order from 0x8000). One import's, on its thread.
class PendingNames final : public NameMap {
  public:
    explicit PendingNames(StoreFile& store) : store_(store) {}

    HRESULT IdFromName(const PropertyName& name, bool create, ULONG* id) override {
        HRESULT hr = store_.IdFromName(name, false, id);
        if (hr != MAPI_E_NOT_FOUND) return hr;
        const std::string key = KeyOf(name);
        if (auto found = ids_.find(key); found != ids_.end()) {
            *id = found->second;
            return S_OK;
        }
        if (!create) return MAPI_E_NOT_FOUND;
        const ULONG next = kTop - static_cast<ULONG>(pending_.size());
        PropertyName taken;
        if (next < 0x8000 || SUCCEEDED(store_.NameFromId(next, &taken))) return MAPI_E_TOO_BIG;
        pending_.push_back(name);
        ids_.emplace(key, next);
        *id = next;
        return S_OK;
    }
    HRESULT NameFromId(ULONG id, PropertyName* name) override {
        if (const PropertyName* held = Held(id)) {
            *name = *held;
            return S_OK;
        }
        return store_.NameFromId(id, name);
    }

    // The item's named properties held aside get the store's ids, and their names are added.
    HRESULT Commit(MessageContent* content) {
        HRESULT hr = Commit(&content->props);
        for (auto* rows : {&content->recipients, &content->attachments})
            for (auto& row : *rows)
                if (SUCCEEDED(hr)) hr = Commit(&row);
        return hr;
    }

  private:
    static constexpr ULONG kTop = 0xFFFE;

    static std::string KeyOf(const PropertyName& name) {
        return win::GuidToString(name.set) + (name.kind == MNID_STRING
                                                  ? "/s:" + Utf16ToUtf8(name.name)
                                                  : "/" + std::to_string(name.id));
    }
    const PropertyName* Held(ULONG id) const {
        return id <= kTop && kTop - id < pending_.size() ? &pending_[kTop - id] : nullptr;
    }
    HRESULT Commit(std::vector<Property>* props) {
        for (Property& p : *props) {
            const PropertyName* held = Held(PROP_ID(p.tag));
            if (held == nullptr) continue;
            ULONG id = 0;
            HRESULT hr = store_.IdFromName(*held, true, &id);
            if (FAILED(hr)) return hr;
            p.tag = PROP_TAG(PROP_TYPE(p.tag), id);
        }
        return S_OK;
    }

    StoreFile& store_;
    std::vector<PropertyName> pending_;  // id kTop - i is pending_[i]
    std::map<std::string, ULONG> ids_;
};

// The appointments of `items` (calendar texts of a file), each as the store will keep it.
// False, with the reason, for the first one that does not read.
bool ReadEvents(NameMap& names, const std::vector<std::string>& items,
                std::vector<MessageContent>* contents, std::string* why) {
    for (size_t i = 0; i < items.size(); ++i) {
        MessageContent content;
        std::string uid;
        if (FAILED(IcalToAppointment(items[i], &names, nullptr, &content, &uid))) {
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

    // Every event is read before any is written: a file that fails imports nothing (not even
    // the names its items would add).
    std::vector<std::string> items;
    std::vector<MessageContent> contents;
    std::string why;
    PendingNames names(*store->file);
    if (FAILED(SplitCalendar(text.str(), &items, &why)) ||
        !ReadEvents(names, items, &contents, &why))
        return FailFile(path, why + "; nothing was imported");
    std::vector<StoreFile::Key> saved;
    for (MessageContent& content : contents) {
        StoreFile::Key key = 0;
        hr = names.Commit(&content);
        if (SUCCEEDED(hr)) hr = store->file->SaveMessageContent(folder, content, &key);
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
