// Reading a server's XML answers: a WebDAV multistatus (the answer to PROPFIND, REPORT and
// PROPPATCH) and a DAV:error body (the precondition a 403, 409 or 412 names). The text is
// untrusted: it is read with libxml2's streaming reader (no tree of the answer is built)
// without network access or a DTD, and an answer that breaks the limits below is refused as
// a whole.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "com/hresult.h"
#include "dav/dav.h"

namespace dav {

struct XmlLimits {
    size_t maxBytes = 64u << 20;       // the whole answer
    int maxDepth = 24;                 // element nesting
    size_t maxResponses = 100'000;     // DAV:response elements
    size_t maxPropsPerResponse = 256;  // property elements over all its propstats
    size_t maxChildren = 1'024;        // elements inside one property
    size_t maxText = 16u << 20;        // characters of one property value
    // Responses, propstats, properties and their parts kept from one answer, whatever the
    // counts above allow: each costs about 150 bytes, so this bounds what an answer of many
    // tiny elements can cost (about 40 MB) besides its text.
    size_t maxKept = 250'000;
};

// An element inside a property: resourcetype's <calendar/>, an <href>, a <comp name=...>.
struct XmlChild {
    std::string ns;
    std::string name;
    std::string text;
    std::string nameAttribute;
};

struct XmlProperty {
    std::string ns;
    std::string name;
    std::string text;  // all text inside it (the value of a simple property)
    std::vector<XmlChild> children;
};

struct Propstat {
    long status = 0;
    std::vector<XmlProperty> props;
};

struct Response {
    std::string href;
    long status = 0;  // a status of the response itself (sync-collection's 404), else 0
    std::vector<Propstat> propstats;
    // The property `name` in namespace `ns` from a propstat with status 200, or null.
    const XmlProperty* Find(const char* ns, const char* name) const;
};

struct Multistatus {
    std::vector<Response> responses;
    std::string syncToken;
};

inline constexpr char kDavNs[] = "DAV:";
inline constexpr char kCalDavNs[] = "urn:ietf:params:xml:ns:caldav";
inline constexpr char kCalendarServerNs[] = "http://calendarserver.org/ns/";

// S_OK, or DAV_E_BAD_ANSWER with the reason in `why`.
com::HRESULT ReadMultistatus(const char* data, size_t size, Multistatus* result, std::string* why,
                             const XmlLimits& limits = {});
// The names of the conditions in a DAV:error body (e.g. "valid-sync-token",
// "no-uid-conflict"); none for anything else.
std::vector<std::string> ReadErrorConditions(const char* data, size_t size,
                                             const XmlLimits& limits = {});
// The changes a sync-collection answer lists: items with an ETag as changed, a response of
// status 404 as removed, one of status 507 (the collection's own) as the mark of an answer
// cut short.
void SyncChangesOf(const Multistatus& answer, SyncChanges* changes);
// `text` without the white space around it.
std::string Trim(const std::string& text);
// The status code of "HTTP/1.1 200 OK"; 0 when it is not one.
long StatusOfLine(const std::string& line);

}  // namespace dav
