#include "ical_file.h"

#include <libical/ical.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace mapi {

namespace {

// A file may hold a whole calendar: larger than one item, still bounded.
constexpr size_t kMaxFileBytes = 64u << 20;
constexpr size_t kMaxEvents = 100'000;
// The items split from a file hold its events once and the zones each needs: more than twice
// the file, plus for each item its header and a zone or two as other programs write them,
// means zones far larger than the events copied into item after item.
constexpr size_t kMaxSplitGrowth = 2;
constexpr size_t kItemAllowanceBytes = 4u << 10;

constexpr BYTE kGlobalObjectIdClass[16] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                           0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
// The data of an id that wraps another program's UID: this, a version, the UID, a zero.
constexpr char kVcalUid[] = "vCal-Uid";
// Class id, instance date (4), creation time (8), reserved (8), data size (4).
constexpr size_t kHeaderBytes = 16 + 4 + 8 + 8 + 4;

struct IcalFree {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, IcalFree>;

std::string NewUid() {
    std::random_device random;
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-a%03x-%08x%04x", random(), random() & 0xFFFF,
                  random() & 0xFFF, random() & 0xFFF, random(), random() & 0xFFFF);
    return text;
}

std::string Serialize(icalcomponent* c) {
    char* text = icalcomponent_as_ical_string_r(c);
    std::string out = text != nullptr ? text : "";
    icalmemory_free_buffer(text);
    return out;
}

icalcomponent* NewCalendar() {
    icalcomponent* calendar = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
    icalcomponent_add_property(calendar, icalproperty_new_version("2.0"));
    icalcomponent_add_property(calendar, icalproperty_new_prodid("-//Plenara//Calendar store//EN"));
    return calendar;
}

// The TZIDs the times of `event` (and of its alarms) name.
void AddZoneIds(icalcomponent* event, std::set<std::string>* ids) {
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ANY_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event, ICAL_ANY_PROPERTY))
        if (icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER))
            if (const char* id = icalparameter_get_tzid(tzid)) ids->insert(id);
    for (icalcomponent* c = icalcomponent_get_first_component(event, ICAL_ANY_COMPONENT);
         c != nullptr; c = icalcomponent_get_next_component(event, ICAL_ANY_COMPONENT))
        AddZoneIds(c, ids);
}

const char* ZoneId(icalcomponent* zone) {
    icalproperty* tzid = icalcomponent_get_first_property(zone, ICAL_TZID_PROPERTY);
    return tzid != nullptr ? icalproperty_get_tzid(tzid) : nullptr;
}

// Points the TZID parameters of `c` (and of its parts) that name `from` at `to`.
void RenameZoneIds(icalcomponent* c, const std::string& from, const std::string& to) {
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY))
        if (icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER))
            if (const char* id = icalparameter_get_tzid(tzid); id != nullptr && from == id)
                icalparameter_set_tzid(tzid, to.c_str());
    for (icalcomponent* part = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT);
         part != nullptr; part = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT))
        RenameZoneIds(part, from, to);
}

// The zones of a joined file by TZID, each with its definition. Items that define one TZID
// differently (two programs' "Eastern Standard Time", or two years' rules) keep their own:
// the later definition gets a TZID of its own ("Name (2)"), which its item's times then name.
class JoinedZones {
  public:
    // The TZID `zone` has in the file, and whether the file still needs the zone itself.
    std::string Place(icalcomponent* zone, bool* add) {
        const std::string id = ZoneId(zone);
        auto [at, added] = placed_.try_emplace({id, Definition(zone)});
        *add = added;
        if (!added) return at->second;
        std::string candidate = id;
        for (int& n = definitions_[id]; !taken_.insert(candidate).second;)
            candidate = id + " (" + std::to_string(++n + 1) + ")";
        at->second = candidate;
        return candidate;
    }

  private:
    // The zone's text without its TZID line, which is what may differ while the zone is one.
    static std::string Definition(icalcomponent* zone) {
        Component copy(icalcomponent_new_clone(zone));
        while (icalproperty* tzid =
                   icalcomponent_get_first_property(copy.get(), ICAL_TZID_PROPERTY)) {
            icalcomponent_remove_property(copy.get(), tzid);
            icalproperty_free(tzid);
        }
        return Serialize(copy.get());
    }

    // (TZID in an item, definition) -> TZID in the file
    std::map<std::pair<std::string, std::string>, std::string> placed_;
    std::map<std::string, int> definitions_;  // renamed definitions of a TZID so far
    std::set<std::string> taken_;             // the TZIDs of the file
};

}  // namespace

HRESULT SplitCalendar(const std::string& ics, std::vector<std::string>* items, std::string* why) {
    items->clear();
    icalerror_set_errors_are_fatal(0);
    if (ics.size() > kMaxFileBytes) {
        *why = "the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
        return MAPI_E_CORRUPT_DATA;
    }
    Component file(icalparser_parse_string(ics.c_str()));
    if (!file || icalcomponent_isa(file.get()) != ICAL_VCALENDAR_COMPONENT) {
        *why = "the file is no iCalendar calendar (BEGIN:VCALENDAR ... END:VCALENDAR)";
        return MAPI_E_CORRUPT_DATA;
    }
    std::vector<icalcomponent*> zones;
    std::vector<std::string> order;
    std::map<std::string, std::vector<icalcomponent*>> byUid;
    size_t events = 0;
    for (icalcomponent* c = icalcomponent_get_first_component(file.get(), ICAL_ANY_COMPONENT);
         c != nullptr; c = icalcomponent_get_next_component(file.get(), ICAL_ANY_COMPONENT)) {
        if (icalcomponent_isa(c) == ICAL_VTIMEZONE_COMPONENT) zones.push_back(c);
        if (icalcomponent_isa(c) != ICAL_VEVENT_COMPONENT) continue;
        if (++events > kMaxEvents) {
            *why = "the file has more than " + std::to_string(kMaxEvents) + " events";
            return MAPI_E_CORRUPT_DATA;
        }
        const char* uid = icalcomponent_get_uid(c);
        std::string key = uid != nullptr && *uid != 0 ? uid : "";
        if (key.empty()) {
            key = NewUid();
            icalcomponent_set_uid(c, key.c_str());
        }
        if (!byUid.count(key)) order.push_back(key);
        byUid[key].push_back(c);
    }
    if (order.empty()) {
        *why = "the file holds no event (VEVENT)";
        return MAPI_E_CORRUPT_DATA;
    }
    // Each item gets the zones its own events name, and the whole stays near the file's size.
    const size_t maxBytes = kMaxSplitGrowth * ics.size() + kItemAllowanceBytes * order.size();
    size_t total = 0;
    for (const std::string& uid : order) {
        std::set<std::string> used;
        for (icalcomponent* event : byUid[uid])
            AddZoneIds(event, &used);
        Component item(NewCalendar());
        for (icalcomponent* zone : zones)
            if (const char* id = ZoneId(zone); id != nullptr && used.count(id))
                icalcomponent_add_component(item.get(), icalcomponent_new_clone(zone));
        for (icalcomponent* event : byUid[uid])
            icalcomponent_add_component(item.get(), icalcomponent_new_clone(event));
        items->push_back(Serialize(item.get()));
        total += items->back().size();
        if (total > maxBytes) {
            items->clear();
            *why = "the file's events use its time zones more often than a sane file does";
            return MAPI_E_CORRUPT_DATA;
        }
    }
    return S_OK;
}

HRESULT JoinCalendars(const std::vector<std::string>& items, std::string* ics) {
    icalerror_set_errors_are_fatal(0);
    Component file(NewCalendar());
    JoinedZones zones;
    for (const std::string& text : items) {
        Component item(icalparser_parse_string(text.c_str()));
        if (!item) return MAPI_E_CORRUPT_DATA;
        std::vector<icalcomponent*> parts;
        for (icalcomponent* c = icalcomponent_get_first_component(item.get(), ICAL_ANY_COMPONENT);
             c != nullptr; c = icalcomponent_get_next_component(item.get(), ICAL_ANY_COMPONENT))
            parts.push_back(c);
        for (icalcomponent* c : parts) {
            if (icalcomponent_isa(c) != ICAL_VTIMEZONE_COMPONENT) continue;
            if (ZoneId(c) == nullptr) continue;
            const std::string id = ZoneId(c);
            bool add = false;
            const std::string placed = zones.Place(c, &add);
            if (placed != id) {
                for (icalcomponent* other : parts)
                    if (icalcomponent_isa(other) != ICAL_VTIMEZONE_COMPONENT)
                        RenameZoneIds(other, id, placed);
                icalproperty_set_tzid(icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY),
                                      placed.c_str());
            }
            if (add) {
                icalcomponent_remove_component(item.get(), c);
                icalcomponent_add_component(file.get(), c);
            }
        }
        for (icalcomponent* c : parts) {
            if (icalcomponent_isa(c) == ICAL_VTIMEZONE_COMPONENT) continue;
            icalcomponent_remove_component(item.get(), c);
            icalcomponent_add_component(file.get(), c);
        }
    }
    *ics = Serialize(file.get());
    return S_OK;
}

std::string UidOfGlobalObjectId(const Binary& id) {
    const size_t tag = sizeof kVcalUid - 1;
    if (id.size() > kHeaderBytes + tag + 4 &&
        std::memcmp(id.data() + kHeaderBytes, kVcalUid, tag) == 0) {
        std::string uid(id.begin() + static_cast<std::ptrdiff_t>(kHeaderBytes + tag + 4), id.end());
        while (!uid.empty() && uid.back() == 0)
            uid.pop_back();
        if (!uid.empty()) return uid;
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (BYTE b : id) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

Binary GlobalObjectIdOfUid(const std::string& uid) {
    // Our own: the hexadecimal text of an id.
    if (uid.size() >= 2 * sizeof kGlobalObjectIdClass && uid.size() % 2 == 0) {
        auto digit = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : -1;
        };
        Binary id;
        for (size_t i = 0; i < uid.size(); i += 2) {
            const int high = digit(uid[i]), low = digit(uid[i + 1]);
            if (high < 0 || low < 0) {
                id.clear();
                break;
            }
            id.push_back(static_cast<BYTE>(high * 16 + low));
        }
        if (!id.empty() &&
            std::memcmp(id.data(), kGlobalObjectIdClass, sizeof kGlobalObjectIdClass) == 0)
            return id;
    }
    // Another program's: wrapped as Outlook wraps it.
    Binary id(kGlobalObjectIdClass, kGlobalObjectIdClass + sizeof kGlobalObjectIdClass);
    id.resize(kHeaderBytes - 4, 0);
    const size_t size = sizeof kVcalUid - 1 + 4 + uid.size() + 1;
    for (int i = 0; i < 4; ++i)
        id.push_back(static_cast<BYTE>(size >> (8 * i)));
    id.insert(id.end(), kVcalUid, kVcalUid + sizeof kVcalUid - 1);
    const BYTE version[4] = {1, 0, 0, 0};
    id.insert(id.end(), version, version + 4);
    id.insert(id.end(), uid.begin(), uid.end());
    id.push_back(0);
    return id;
}

}  // namespace mapi
