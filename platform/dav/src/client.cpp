// The CalDAV requests of a Client, built on Http and the multistatus reader.
#include <algorithm>
#include <initializer_list>

#include "dav/dav.h"
#include "http.h"
#include "multistatus.h"

namespace dav {

namespace {

// Every XML body starts with this declaration, so its first character is '<' and Call::Send adds
// kXmlType on that test alone.
constexpr char kXmlHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
constexpr char kXmlType[] = "Content-Type: application/xml; charset=utf-8";

// Replaces the four characters one at a time, so text can stand as element content or as an
// attribute value in double quotes, which is how every attribute in this file is written; "A&B"
// becomes "A&amp;B". The reserve is only the input size, and the string grows past it when
// something is replaced.
std::string Escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The path of a whole URL or of an href (for comparing the two), without a final slash.
std::string PathOf(const std::string& href) {
    size_t start = 0;
    if (size_t scheme = href.find("://"); scheme != std::string::npos)
        start = href.find('/', scheme + 3);
    std::string path = start == std::string::npos ? "/" : href.substr(start);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The text of the first <href> inside `prop`, or empty.
std::string HrefIn(const XmlProperty* prop) {
    // A null `prop` gives empty, so callers can pass the result of Response::Find straight in.
    // Only a DAV: href counts, and the first one wins.
    if (prop == nullptr) return {};
    for (const XmlChild& child : prop->children)
        if (child.ns == kDavNs && child.name == "href") return Trim(child.text);
    return {};
}

// Properties the answer lacks leave the Collection's defaults. `calendar` is set only by a CalDAV
// calendar element inside resourcetype. Components are taken from every child named "comp",
// whatever its namespace. The ctag and token are trimmed, the display name is kept as sent.
Collection CollectionOf(const Response& response) {
    Collection collection;
    collection.href = response.href;
    if (const XmlProperty* name = response.Find(kDavNs, "displayname"))
        collection.displayName = name->text;
    if (const XmlProperty* type = response.Find(kDavNs, "resourcetype")) {
        for (const XmlChild& child : type->children)
            if (child.ns == kCalDavNs && child.name == "calendar") collection.calendar = true;
    }
    if (const XmlProperty* ctag = response.Find(kCalendarServerNs, "getctag"))
        collection.ctag = Trim(ctag->text);
    if (const XmlProperty* token = response.Find(kDavNs, "sync-token"))
        collection.syncToken = Trim(token->text);
    if (const XmlProperty* set = response.Find(kCalDavNs, "supported-calendar-component-set")) {
        for (const XmlChild& child : set->children)
            if (child.name == "comp") collection.components.push_back(child.nameAttribute);
    }
    return collection;
}

// The full set, with getctag and sync-token. ListCollections uses it when `tokens` is true, and
// CollectionInfo always does.
constexpr char kCollectionProps[] =
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
    "xmlns:CS=\"http://calendarserver.org/ns/\"><D:prop><D:displayname/><D:resourcetype/>"
    "<CS:getctag/><D:sync-token/><C:supported-calendar-component-set/></D:prop></D:propfind>";
// The same request without getctag and sync-token. ListCollections sends it when `tokens` is
// false.
constexpr char kCollectionNames[] =
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
    "<D:displayname/><D:resourcetype/><C:supported-calendar-component-set/></D:prop>"
    "</D:propfind>";

}  // namespace

// The steps every request shares: the URL made whole, the request sent, the status checked.
class Call {
  public:
    // The target is resolved here, once. An empty result is not reported until Send, which returns
    // DAV_E_BAD_ANSWER without sending anything.
    Call(Http& http, std::string method, const std::string& target)
        : http_(http), method_(std::move(method)), target_(target), url_(http.Resolve(target)) {}

    // A failure from Http is returned as it is. An answer whose status is not in `expected` goes
    // through StatusResult, and only a listed status succeeds. `follow` travels with the request
    // to Http; only Discover sets it.
    Result Send(std::vector<std::string> headers, std::string body,
                std::initializer_list<long> expected, bool follow = false) {
        if (url_.empty())
            return {DAV_E_BAD_ANSWER, 0, method_ + ": '" + target_ + "' is not a URL or a path"};
        // Only bodies beginning with '<' get the XML content type. Put's iCalendar text does not
        // begin that way, so it keeps only the text/calendar header Put gives it.
        if (!body.empty() && body.front() == '<') headers.emplace_back(kXmlType);
        Result result =
            http_.Send({method_, url_, std::move(headers), std::move(body), follow}, &response_);
        if (!result.ok()) return result;
        // Example: Put lists {200, 201, 204}, so a 412 from a stale If-Match falls through to
        // StatusResult.
        if (std::find(expected.begin(), expected.end(), response_.status) == expected.end())
            return StatusResult(http_, method_, url_, response_);
        return result;
    }

    // Parses the body kept by the last Send, so it belongs after a Send that succeeded. Every
    // caller checks that first. On failure the reason names the method and URL. On success the
    // answer's status is kept in the Result.
    Result Read(Multistatus* answer) {
        std::string why;
        com::HRESULT hr =
            ReadMultistatus(response_.body.data(), response_.body.size(), answer, &why);
        if (com::FAILED(hr))
            return {hr, response_.status, "the answer to " + method_ + " " + url_ + ": " + why};
        return {com::S_OK, response_.status, {}};
    }

    const HttpResponse& response() const { return response_; }
    const std::string& url() const { return url_; }

  private:
    Http& http_;
    std::string method_;
    std::string target_;
    std::string url_;
    // Filled by Send; Read and response() use it afterwards.
    HttpResponse response_;
};

namespace {

// A PROPFIND of `collection` alone (Depth 0) with `body`: its own response, which a
// successful answer must hold.
Result PropfindItself(Http& http, const std::string& collection, std::string body,
                      Response* itself) {
    // Only a 207 is accepted. The first response of the answer is taken as the collection's own
    // without comparing its href. An empty multistatus is an error rather than an empty result.
    Call call(http, "PROPFIND", collection);
    Result result = call.Send({"Depth: 0"}, std::move(body), {207});
    Multistatus answer;
    if (result.ok()) result = call.Read(&answer);
    if (!result.ok()) return result;
    if (answer.responses.empty())
        return {DAV_E_BAD_ANSWER, result.status,
                "the answer to PROPFIND " + call.url() + " describes nothing"};
    *itself = std::move(answer.responses.front());
    return result;
}

}  // namespace

// The constructor is private, so Open is the only way to get a Client.
Client::Client() = default;
Client::~Client() = default;

// `*client` is set only when Http::Create succeeds. On failure it is left as it was, and the
// Result says why.
Result Client::Open(const Account& account, std::unique_ptr<Client>* client) {
    std::unique_ptr<Client> created(new Client());
    Result result = Http::Create(account, &created->http_);
    if (result.ok()) *client = std::move(created);
    return result;
}

std::string Client::Url(const std::string& href) const {
    return http_->Resolve(href);
}

// The body asks only for current-user-principal. The same body goes first to the well-known
// address and then to the account URL.
Result Client::Discover(std::string* principal, std::string* home) {
    const std::string body = std::string(kXmlHead) +
                             "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:current-user-principal/>"
                             "</D:prop></D:propfind>";
    // The well-known address leads to where the server's principals are; a server without
    // one is asked at the account's URL.
    Multistatus answer;
    std::string found;
    // At most two PROPFINDs, in this order. The loop breaks as soon as one names a principal, so
    // the account URL is asked only when the well-known one did not lead to one.
    for (const std::string& start : {std::string("/.well-known/caldav"), http_->accountUrl()}) {
        Call call(*http_, "PROPFIND", start);
        Result result = call.Send({"Depth: 0"}, body, {207}, true);
        // 404 and 405 move on to the next start. Any other failure is returned at once (401, say,
        // or no answer at all).
        if (!result.ok() && result.status != 404 && result.status != 405) return result;
        // Read runs only when Send succeeded. A malformed answer is returned; other failures fall
        // through to the next start.
        if (result.ok() && (result = call.Read(&answer)).ok()) {
            // The first non-empty principal href over all responses wins. Later ones are ignored.
            for (const Response& response : answer.responses)
                if (found.empty()) found = HrefIn(response.Find(kDavNs, "current-user-principal"));
        } else if (result.hr == DAV_E_BAD_ANSWER) {
            return result;
        }
        if (!found.empty()) break;
    }
    // The server did answer, but the status is 0 because the failure is the missing principal, not
    // an HTTP status.
    if (found.empty())
        return {DAV_E_BAD_ANSWER, 0,
                "the server at " + http_->accountUrl() + " names no principal for user '" +
                    http_->user() + "'"};
    // The principal href is used as given and resolved against the server. No redirect is followed
    // here, and the first calendar-home-set href found is kept.
    Call call(*http_, "PROPFIND", found);
    Result result = call.Send({"Depth: 0"},
                              std::string(kXmlHead) +
                                  "<D:propfind xmlns:D=\"DAV:\" "
                                  "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
                                  "<C:calendar-home-set/></D:prop></D:propfind>",
                              {207});
    if (result.ok()) result = call.Read(&answer);
    if (!result.ok()) return result;
    std::string homeHref;
    for (const Response& response : answer.responses)
        if (homeHref.empty()) homeHref = HrefIn(response.Find(kCalDavNs, "calendar-home-set"));
    if (homeHref.empty())
        return {DAV_E_BAD_ANSWER, 0, "the principal " + call.url() + " names no calendar home"};
    *principal = found;
    *home = homeHref;
    // A default Result: S_OK, status 0 and no reason. `*principal` and `*home` are written only on
    // this path.
    return {};
}

Result Client::ListCollections(const std::string& home, std::vector<Collection>* collections,
                               bool tokens) {
    // Cleared first, so a failure leaves the vector empty rather than holding stale entries.
    collections->clear();
    Call call(*http_, "PROPFIND", home);
    Result result =
        call.Send({"Depth: 1"},
                  std::string(kXmlHead) + (tokens ? kCollectionProps : kCollectionNames), {207});
    Multistatus answer;
    if (result.ok()) result = call.Read(&answer);
    if (!result.ok()) return result;
    std::string homePath = PathOf(call.url());
    for (const Response& response : answer.responses) {
        if (PathOf(response.href) != homePath) collections->push_back(CollectionOf(response));
    }
    return result;
}

// `*info` is written only when the PROPFIND succeeded and described the collection.
Result Client::CollectionInfo(const std::string& collection, Collection* info) {
    Response itself;
    Result result =
        PropfindItself(*http_, collection, std::string(kXmlHead) + kCollectionProps, &itself);
    if (result.ok()) *info = CollectionOf(itself);
    return result;
}

// Only 201 counts as created. The display name is escaped into element text. The component set is
// fixed to VEVENT.
Result Client::MakeCalendar(const std::string& collection, const std::string& displayName) {
    Call call(*http_, "MKCALENDAR", collection);
    return call.Send({},
                     std::string(kXmlHead) +
                         "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                         "<D:set><D:prop><D:displayname>" +
                         Escape(displayName) +
                         "</D:displayname><C:supported-calendar-component-set>"
                         "<C:comp name=\"VEVENT\"/></C:supported-calendar-component-set>"
                         "</D:prop></D:set></C:mkcalendar>",
                     {201});
}

namespace {

// Whether `name` can stand as an element's local name as written (letters, digits, '-', '.'
// and '_', not starting with a digit, '-' or '.'): property names go into the request text.
bool PlainName(const std::string& name) {
    // Example: "x-color" and "_a.b" pass. "1abc" fails on its first character, and "a:b" fails on
    // the colon, which would otherwise make a prefix. Names longer than 128 or empty fail too.
    if (name.empty() || name.size() > 128) return false;
    auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (!letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// The properties as elements of a PROPPATCH or PROPFIND, with values or empty; false when a
// name is not one.
bool PropertyElements(const std::vector<Property>& properties, bool values, std::string* out) {
    // Each property declares its own prefix "x" on its element, so properties in different
    // namespaces can share one request. Example: {"urn:x", "color", "red"} with values becomes
    // <x:color xmlns:x="urn:x">red</x:color>, and without values <x:color xmlns:x="urn:x"/>. The
    // loop stops at the first bad name with `out` partly written, and callers then return without
    // sending it.
    for (const Property& p : properties) {
        if (!PlainName(p.name)) return false;
        *out += "<x:" + p.name + " xmlns:x=\"" + Escape(p.ns) + "\"";
        *out += values ? ">" + Escape(p.value) + "</x:" + p.name + ">" : "/>";
    }
    return true;
}

// E_INVALIDARG with status 0, since nothing was sent.
Result NotAName(const char* method, const std::string& collection) {
    return {com::E_INVALIDARG, 0,
            std::string(method) + " " + collection + ": a property name is not an XML name"};
}

}  // namespace

// PROPPATCH with `verb` ("set" or "remove"): every property must be accepted (2xx).
Result Client::PatchProperties(const std::string& collection,
                               const std::vector<Property>& properties, const char* verb) {
    // Only "set" writes values. "remove" lists empty elements.
    const bool set = std::string(verb) == "set";
    std::string body =
        std::string(kXmlHead) + "<D:propertyupdate xmlns:D=\"DAV:\"><D:" + verb + "><D:prop>";
    // Names are checked before the Call exists, so a bad name never reaches the server.
    if (!PropertyElements(properties, set, &body)) return NotAName("PROPPATCH", collection);
    body += std::string("</D:prop></D:") + verb + "></D:propertyupdate>";
    Call call(*http_, "PROPPATCH", collection);
    Result result = call.Send({}, body, {207});
    Multistatus answer;
    if (result.ok()) result = call.Read(&answer);
    if (!result.ok()) return result;
    for (const Response& response : answer.responses) {
        for (const Propstat& propstat : response.propstats) {
            // Any propstat outside 2xx fails the whole call, and the first such propstat is
            // reported with the names of its properties. Example: 403 gives DAV_E_HTTP(403), that
            // is 0x80049000 + 0x193 = 0x80049193.
            if (propstat.status / 100 == 2) continue;
            std::string names;
            for (const XmlProperty& prop : propstat.props)
                names += (names.empty() ? "" : ", ") + prop.name;
            return {DAV_E_HTTP(propstat.status), propstat.status,
                    std::string("the server did not ") + verb + " " + names + " on " + call.url() +
                        " (" + std::to_string(propstat.status) + ")"};
        }
    }
    return result;
}

Result Client::SetProperties(const std::string& collection,
                             const std::vector<Property>& properties) {
    return PatchProperties(collection, properties, "set");
}

Result Client::RemoveProperties(const std::string& collection,
                                const std::vector<Property>& properties) {
    return PatchProperties(collection, properties, "remove");
}

Result Client::GetProperty(const std::string& collection, const std::string& ns,
                           const std::string& name, std::string* value, bool* present) {
    *present = false;
    value->clear();
    std::string body = std::string(kXmlHead) + "<D:propfind xmlns:D=\"DAV:\"><D:prop>";
    // One property with an empty value, written as an empty element of the PROPFIND.
    if (!PropertyElements({{ns, name, {}}}, false, &body)) return NotAName("PROPFIND", collection);
    body += "</D:prop></D:propfind>";
    Response itself;
    Result result = PropfindItself(*http_, collection, std::move(body), &itself);
    if (!result.ok()) return result;
    // The property is looked up by namespace and name in the collection's own response. `*present`
    // and `*value` are set only when Find returns it.
    if (const XmlProperty* found = itself.Find(ns.c_str(), name.c_str())) {
        *present = true;
        *value = found->text;
    }
    return result;
}

namespace {

// The items of a calendar-query or calendar-multiget answer that came with their data.
void ItemsOf(const Multistatus& answer, std::vector<Resource>* items) {
    // Responses without calendar-data are skipped, such as hrefs a multiget named that do not
    // exist. A missing ETag gives an empty one. `items` is appended to, and the callers clear it
    // first.
    for (const Response& response : answer.responses) {
        const XmlProperty* data = response.Find(kCalDavNs, "calendar-data");
        if (data == nullptr) continue;
        const XmlProperty* etag = response.Find(kDavNs, "getetag");
        items->push_back({response.href, etag ? Trim(etag->text) : std::string(), data->text});
    }
}

// Uses the prefix C, so it must sit inside an element that declares xmlns:C. Both REPORT bodies
// do.
constexpr char kDataProps[] = "<D:prop><D:getetag/><C:calendar-data/></D:prop>";

}  // namespace

Result Client::CalendarQuery(const std::string& collection, const std::string& startUtc,
                             const std::string& endUtc, std::vector<Resource>* items) {
    items->clear();
    std::string range;
    // The time range is added only when at least one bound is given. A start alone gives
    // <C:time-range start="20260101T000000Z"/>, and with neither bound the VEVENT filter has no
    // range.
    if (!startUtc.empty() || !endUtc.empty()) {
        range = "<C:time-range";
        if (!startUtc.empty()) range += " start=\"" + Escape(startUtc) + "\"";
        if (!endUtc.empty()) range += " end=\"" + Escape(endUtc) + "\"";
        range += "/>";
    }
    Call call(*http_, "REPORT", collection);
    Result result = call.Send(
        {"Depth: 1"},
        std::string(kXmlHead) +
            "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" +
            kDataProps +
            "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">" + range +
            "</C:comp-filter></C:comp-filter></C:filter></C:calendar-query>",
        {207});
    Multistatus answer;
    if (result.ok()) result = call.Read(&answer);
    if (result.ok()) ItemsOf(answer, items);
    return result;
}

Result Client::Multiget(const std::string& collection, const std::vector<std::string>& hrefs,
                        std::vector<Resource>* items) {
    items->clear();
    // With no hrefs nothing is sent and the default, successful Result comes back with `items`
    // empty.
    if (hrefs.empty()) return {};
    std::string body =
        std::string(kXmlHead) +
        "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" +
        kDataProps;
    for (const std::string& href : hrefs)
        body += "<D:href>" + Escape(href) + "</D:href>";
    body += "</C:calendar-multiget>";
    Call call(*http_, "REPORT", collection);
    Result result = call.Send({"Depth: 1"}, body, {207});
    Multistatus answer;
    if (result.ok()) result = call.Read(&answer);
    if (result.ok()) ItemsOf(answer, items);
    return result;
}

Result Client::SyncCollection(const std::string& collection, const std::string& token,
                              SyncChanges* changes) {
    *changes = {};
    Call call(*http_, "REPORT", collection);
    Result result =
        call.Send({},
                  std::string(kXmlHead) + "<D:sync-collection xmlns:D=\"DAV:\"><D:sync-token>" +
                      Escape(token) +
                      "</D:sync-token><D:sync-level>1</D:sync-level>"
                      "<D:prop><D:getetag/></D:prop></D:sync-collection>",
                  {207});
    Multistatus answer;
    if (result.ok()) result = call.Read(&answer);
    if (result.ok()) SyncChangesOf(answer, changes);
    return result;
}

Result Client::ListItems(const std::string& collection, std::vector<Resource>* items) {
    items->clear();
    Call call(*http_, "PROPFIND", collection);
    Result result = call.Send({"Depth: 1"},
                              std::string(kXmlHead) +
                                  "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/>"
                                  "<D:resourcetype/></D:prop></D:propfind>",
                              {207});
    Multistatus answer;
    if (result.ok()) result = call.Read(&answer);
    if (!result.ok()) return result;
    // The collection's own response is recognised by comparing paths, as in ListCollections.
    std::string own = PathOf(call.url());
    for (const Response& response : answer.responses) {
        if (PathOf(response.href) == own) continue;  // the collection itself
        const XmlProperty* type = response.Find(kDavNs, "resourcetype");
        // A response counts as a subcollection when its resourcetype has a child named
        // "collection" in any namespace. Those, and responses without getetag, are left out. Items
        // come without data.
        bool subcollection =
            type != nullptr && std::any_of(type->children.begin(), type->children.end(),
                                           [](const auto& c) { return c.name == "collection"; });
        const XmlProperty* etag = response.Find(kDavNs, "getetag");
        if (!subcollection && etag != nullptr)
            items->push_back({response.href, Trim(etag->text), {}});
    }
    return result;
}

Result Client::Put(const std::string& item, const std::string& ics, const Condition& condition,
                   std::string* etag) {
    std::vector<std::string> headers = {"Content-Type: text/calendar; charset=utf-8"};
    // Both conditions can be set, and then both headers are sent.
    if (condition.mustBeNew) headers.emplace_back("If-None-Match: *");
    if (!condition.ifMatch.empty()) headers.push_back("If-Match: " + condition.ifMatch);
    Call call(*http_, "PUT", item);
    Result result = call.Send(headers, ics, {200, 201, 204});
    // Copied only on success and when asked for. It is empty when the answer had no ETag.
    if (result.ok() && etag != nullptr) *etag = call.response().etag;
    return result;
}

Result Client::Delete(const std::string& item, const std::string& ifMatch) {
    std::vector<std::string> headers;
    // Without `ifMatch` the delete is unconditional. Only 200 and 204 succeed.
    if (!ifMatch.empty()) headers.push_back("If-Match: " + ifMatch);
    Call call(*http_, "DELETE", item);
    return call.Send(headers, {}, {200, 204});
}

Result Client::Move(const std::string& item, const std::string& target,
                    const std::string& ifMatch) {
    // The target is made into a whole URL for the Destination header. Overwrite: F leaves it to
    // the server to refuse a target that exists, and only 201 and 204 succeed.
    std::string destination = http_->Resolve(target);
    std::vector<std::string> headers = {"Destination: " + destination, "Overwrite: F"};
    if (!ifMatch.empty()) headers.push_back("If-Match: " + ifMatch);
    Call call(*http_, "MOVE", item);
    return call.Send(headers, {}, {201, 204});
}

}  // namespace dav
