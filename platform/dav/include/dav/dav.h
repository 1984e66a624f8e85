// A client of one account on a calendar server (CalDAV, over HTTP or HTTPS): finding the
// account's calendars, listing and making them, reading and writing their items with the
// preconditions that keep two writers from overwriting each other, and following a
// calendar's changes by its sync token. It knows nothing of message stores.
//
// The server is not trusted: its answers are read with bounded sizes, nesting and counts,
// and one that breaks them is an error, not a crash or an unbounded allocation.
//
// Results carry an HRESULT (DAV_E_HTTP(status) for an HTTP error status), the HTTP status
// and the reason in words, with the URL. A Client belongs to one thread at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "com/hresult.h"

namespace dav {

using com::HRESULT;

// An HTTP error status as an HRESULT (facility ITF, 0x80049000 + status).
constexpr HRESULT DAV_E_HTTP(long status) {
    return com::MakeHresult(0x80049000u + static_cast<std::uint32_t>(status & 0x3FF));
}
inline constexpr HRESULT DAV_E_UNAUTHORIZED = DAV_E_HTTP(401);
inline constexpr HRESULT DAV_E_FORBIDDEN = DAV_E_HTTP(403);
inline constexpr HRESULT DAV_E_NOT_FOUND = DAV_E_HTTP(404);
inline constexpr HRESULT DAV_E_CONFLICT = DAV_E_HTTP(409);
inline constexpr HRESULT DAV_E_PRECONDITION_FAILED = DAV_E_HTTP(412);
// No answer: the host is unknown, refuses or does not answer in time, or TLS failed.
inline constexpr HRESULT DAV_E_UNREACHABLE = com::MakeHresult(0x80048F01);
// An answer this client does not accept: malformed, too big, too deep or too many parts.
inline constexpr HRESULT DAV_E_BAD_ANSWER = com::MakeHresult(0x80048F02);
// The secret file is missing, empty, or may be read by others than its owner.
inline constexpr HRESULT DAV_E_SECRET = com::MakeHresult(0x80048F03);
// The sync token is no longer valid (403 with DAV:valid-sync-token): list everything again.
inline constexpr HRESULT DAV_E_INVALID_SYNC_TOKEN = com::MakeHresult(0x80048F04);
// The account's stop flag was set: the request was not sent, or was broken off.
inline constexpr HRESULT DAV_E_CANCELLED = com::MakeHresult(0x80048F05);

struct Result {
    HRESULT hr = com::S_OK;
    long status = 0;     // the HTTP status of the answer, 0 when there was none
    std::string reason;  // in words, with the URL; empty on success
    bool ok() const { return com::SUCCEEDED(hr); }
};

struct Account {
    std::string url;  // the server, or any URL on it (discovery starts there)
    std::string user;
    std::string secretFile;  // the password; a file only its owner may read (mode 0600)
    std::string caFile;      // certificates to trust besides the system's, or empty
    bool verifyTls = true;
    long connectTimeoutMs = 10'000;
    long timeoutMs = 60'000;
    // Set by another thread to end the client's work: a request in flight is broken off
    // within 50 ms and later ones are not sent (DAV_E_CANCELLED). May be null; it must
    // outlive the client.
    const std::atomic<bool>* stop = nullptr;
};

// Hrefs are as the server gives them (absolute paths, percent-encoded); every request takes
// an href or a whole URL.
struct Collection {
    std::string href;
    std::string displayName;
    bool calendar = false;
    std::string ctag;
    std::string syncToken;
    std::vector<std::string> components;  // "VEVENT", "VTODO", ... for a calendar
};

struct Resource {
    std::string href;
    std::string etag;  // with its quotes, as it goes into If-Match
    std::string data;  // the iCalendar text, where asked for
};

struct SyncChanges {
    std::string token;              // for the next sync
    std::vector<Resource> changed;  // href and etag of new and changed items
    std::vector<std::string> removed;
    // The server cut the answer short (a 507 for the collection itself, RFC 6578 3.6): more
    // changes follow from `token`, so the listing is not complete yet.
    bool truncated = false;
};

// A precondition of a write: none, the item must still have `etag` (If-Match), or the item
// must not exist (If-None-Match: *).
struct Condition {
    std::string ifMatch;
    bool mustBeNew = false;
};

// A property on a collection, as PROPPATCH sets it.
struct Property {
    std::string ns;  // e.g. "DAV:", "urn:ietf:params:xml:ns:caldav", or one's own
    std::string name;
    std::string value;
};

class Http;

class Client {
  public:
    // Reads the secret and prepares the connection; nothing is sent yet.
    static Result Open(const Account& account, std::unique_ptr<Client>* client);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The user's principal and calendar home, from /.well-known/caldav (or the account URL
    // when there is none) through current-user-principal and calendar-home-set.
    Result Discover(std::string* principal, std::string* home);
    // The collections directly below `home` (not the home itself); without `tokens` their
    // ctag and sync token are not asked for (a server may read every item to answer them).
    Result ListCollections(const std::string& home, std::vector<Collection>* collections,
                           bool tokens = true);
    Result CollectionInfo(const std::string& collection, Collection* info);
    // A new calendar of VEVENTs; 405 when something exists there already.
    Result MakeCalendar(const std::string& collection, const std::string& displayName);
    Result SetProperties(const std::string& collection, const std::vector<Property>& properties);
    // One property of a collection (a dead property in a namespace of one's own, say):
    // `*present` false when the server does not have it (404 in its propstat), else its text
    // in `*value`. The name must be an XML name without a prefix.
    Result GetProperty(const std::string& collection, const std::string& ns,
                       const std::string& name, std::string* value, bool* present);
    // Removes properties (their `value` is not used); removing one that is not there succeeds.
    Result RemoveProperties(const std::string& collection, const std::vector<Property>& properties);

    // The items with their data; `startUtc`/`endUtc` ("20260101T000000Z") bound them by
    // time, both empty for all.
    Result CalendarQuery(const std::string& collection, const std::string& startUtc,
                         const std::string& endUtc, std::vector<Resource>* items);
    // The items of `hrefs` that exist, with their data.
    Result Multiget(const std::string& collection, const std::vector<std::string>& hrefs,
                    std::vector<Resource>* items);
    // What changed since `token` (empty: everything there is); DAV_E_INVALID_SYNC_TOKEN when
    // the server no longer knows the token. One answer: see SyncChanges::truncated.
    Result SyncCollection(const std::string& collection, const std::string& token,
                          SyncChanges* changes);
    // The href and ETag of every item of the collection (PROPFIND Depth 1), for servers
    // that do not answer sync-collection.
    Result ListItems(const std::string& collection, std::vector<Resource>* items);

    // Writes an item; `etag` gets the new ETag when the server gives one.
    Result Put(const std::string& item, const std::string& ics, const Condition& condition,
               std::string* etag);
    Result Delete(const std::string& item, const std::string& ifMatch);
    // Moves an item; the target must not exist.
    Result Move(const std::string& item, const std::string& target, const std::string& ifMatch);

    // `href` as a whole URL on this server.
    std::string Url(const std::string& href) const;

  private:
    Client();
    Result PatchProperties(const std::string& collection, const std::vector<Property>& properties,
                           const char* verb);
    std::unique_ptr<Http> http_;
};

}  // namespace dav
