// The reader of the server's XML answers: what it takes from real answers, and the answers
// it refuses because the server is not trusted.
#include "multistatus.h"

#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dav/dav.h"

namespace dav {
namespace {

// A sync-collection answer as Radicale gives it: the default namespace, a changed item and
// a removed one.
constexpr char kSyncAnswer[] =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<multistatus xmlns=\"DAV:\"><sync-token>http://radicale.org/ns/sync/"
    "bef651fe326d05507799295a950e092b93ef6783e4763c84cc1d532c59f401db</sync-token>"
    "<response><href>/ann1/calendar/0c4e4b1c-6c3f-4c3e-9a51-52b0d6f1f5a3.ics</href><propstat>"
    "<prop><getetag>\"e63893ee0c545283dd7510cf435e20d896f89492ce5dde428a9ae3bd064e7578\""
    "</getetag></prop><status>HTTP/1.1 200 OK</status></propstat></response>"
    "<response><href>/ann1/calendar/gone.ics</href><status>HTTP/1.1 404 Not Found</status>"
    "</response></multistatus>";

// A collection listing with prefixes, as other servers write it.
constexpr char kPrefixedListing[] =
    "<d:multistatus xmlns:d=\"DAV:\" xmlns:cal=\"urn:ietf:params:xml:ns:caldav\" "
    "xmlns:cs=\"http://calendarserver.org/ns/\"><d:response><d:href>/ann1/work/</d:href>"
    "<d:propstat><d:prop><d:displayname>Work &amp; more</d:displayname><d:resourcetype>"
    "<d:collection/><cal:calendar/></d:resourcetype><cs:getctag>\"17\"</cs:getctag>"
    "<cal:supported-calendar-component-set><cal:comp name=\"VEVENT\"/><cal:comp name=\"VTODO\"/>"
    "</cal:supported-calendar-component-set></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
    "</d:propstat><d:propstat><d:prop><d:sync-token/></d:prop>"
    "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response></d:multistatus>";

TEST(MultistatusTest, ReadsWhatServersAnswer) {
    Multistatus answer;
    std::string why;
    // sizeof minus one leaves out the array's terminating NUL.
    ASSERT_EQ(ReadMultistatus(kSyncAnswer, sizeof kSyncAnswer - 1, &answer, &why), com::S_OK)
        << why;
    // rfind with position 0 matches only at the start, so this is a starts-with check, used again
    // below.
    EXPECT_EQ(answer.syncToken.rfind("http://radicale.org/ns/sync/", 0), 0u);
    ASSERT_EQ(answer.responses.size(), 2u);
    const XmlProperty* etag = answer.responses[0].Find(kDavNs, "getetag");
    ASSERT_NE(etag, nullptr);
    // The ETag text keeps its surrounding quotes.
    EXPECT_EQ(etag->text.front(), '"');
    // This response has its status only inside its propstat, so its own status reads 0. The
    // removed item carries a response-level 404.
    EXPECT_EQ(answer.responses[0].status, 0);
    EXPECT_EQ(answer.responses[1].status, 404);

    // The same answer object is read into again. The single response below shows the earlier two
    // were replaced, not added to.
    ASSERT_EQ(ReadMultistatus(kPrefixedListing, sizeof kPrefixedListing - 1, &answer, &why),
              com::S_OK)
        << why;
    ASSERT_EQ(answer.responses.size(), 1u);
    const Response& listed = answer.responses[0];
    EXPECT_EQ(listed.href, "/ann1/work/");
    ASSERT_NE(listed.Find(kDavNs, "displayname"), nullptr);
    // The &amp; entity is decoded in the text.
    EXPECT_EQ(listed.Find(kDavNs, "displayname")->text, "Work & more");
    ASSERT_NE(listed.Find(kCalDavNs, "supported-calendar-component-set"), nullptr);
    // Children keep document order, so index 1 is the second comp, and nameAttribute holds its
    // name attribute.
    EXPECT_EQ(listed.Find(kCalDavNs, "supported-calendar-component-set")->children[1].nameAttribute,
              "VTODO");
    // A property the server does not have (404 propstat) is not found.
    EXPECT_EQ(listed.Find(kDavNs, "sync-token"), nullptr);
}

// A sync-collection answer as the reader of changes sees it: changed and removed items, and
// an answer the server cut short (RFC 6578 3.6: a 507 for the collection itself, with the
// token from which the rest follows).
TEST(MultistatusTest, ReadsTheChangesOfASyncAnswer) {
    // The token comes after the responses and is padded with a newline and spaces. The case's
    // tokenStart matches at position 0, so the reader trims that padding.
    constexpr char kTruncated[] =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/ann1/calendar/"
        "7d2b4f0e-94c1-4a57-8f3e-1b6c2d9a0e11.ics</D:href><D:propstat><D:prop><D:getetag>"
        "\"1d-5f2a\"</D:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
        "</D:response><D:response><D:href>/ann1/calendar/</D:href><D:status>HTTP/1.1 507 "
        "Insufficient Storage</D:status><D:error><D:number-of-matches-within-limits/>"
        "</D:error></D:response><D:sync-token>\n  http://example.com/ns/sync/1235\n"
        "</D:sync-token></D:multistatus>";
    // Expected hrefs of changed and removed items, whether the answer was cut short, and the start
    // of the token.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> changed, removed;
        bool truncated;
        std::string tokenStart;
    } cases[] = {
        {"whole",
         kSyncAnswer,
         {"/ann1/calendar/0c4e4b1c-6c3f-4c3e-9a51-52b0d6f1f5a3.ics"},
         {"/ann1/calendar/gone.ics"},
         false,
         "http://radicale.org/ns/sync/"},
        {"cut short",
         kTruncated,
         {"/ann1/calendar/7d2b4f0e-94c1-4a57-8f3e-1b6c2d9a0e11.ics"},
         {},
         true,
         "http://example.com/ns/sync/1235"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Multistatus answer;
        std::string why;
        ASSERT_EQ(ReadMultistatus(c.text.data(), c.text.size(), &answer, &why), com::S_OK) << why;
        SyncChanges changes;
        SyncChangesOf(answer, &changes);
        std::vector<std::string> changed;
        for (const Resource& item : changes.changed) {
            changed.push_back(item.href);
            // Each changed item carries its ETag, quotes included.
            EXPECT_EQ(item.etag.front(), '"');
        }
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(changes.removed, c.removed);
        EXPECT_EQ(changes.truncated, c.truncated);
        EXPECT_EQ(changes.token.rfind(c.tokenStart, 0), 0u) << changes.token;
    }
}

TEST(MultistatusTest, ReadsTheConditionsOfAnErrorBody) {
    constexpr char kError[] =
        "<?xml version='1.0' encoding='utf-8'?>\n"
        "<error xmlns=\"DAV:\"><valid-sync-token /></error>";
    // The local names of the conditions inside DAV:error are returned.
    EXPECT_EQ(ReadErrorConditions(kError, sizeof kError - 1),
              std::vector<std::string>{"valid-sync-token"});
    // A body that is not XML yields no conditions rather than an error.
    EXPECT_TRUE(ReadErrorConditions("Forbidden", 9).empty());
}

std::string Repeat(const std::string& part, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

TEST(MultistatusTest, RefusesAnswersBeyondItsLimits) {
    XmlLimits small;
    small.maxBytes = 4096;
    small.maxDepth = 8;
    // With three responses allowed, "too many responses" uses four and "fits" uses three.
    small.maxResponses = 3;
    small.maxPropsPerResponse = 4;
    small.maxChildren = 4;
    small.maxText = 64;
    // Each response keeps itself, a propstat and its properties: three of one property fit.
    small.maxKept = 9;
    const std::string head = "<multistatus xmlns=\"DAV:\">";
    const std::string tail = "</multistatus>";
    auto response = [](const std::string& props) {
        return "<response><href>/a/b.ics</href><propstat><prop>" + props +
               "</prop><status>HTTP/1.1 200 OK</status></propstat></response>";
    };
    struct Case {
        const char* what;
        const char* reason;  // a word of the reason given
        std::string text;
    } cases[] = {
        {"not XML", "well-formed", "<multistatus xmlns=\"DAV:\"><response>"},
        {"not a multistatus", "not a multistatus", "<error xmlns=\"DAV:\"/>"},
        {"no namespace", "not a multistatus",
         "<multistatus><response><href>/x</href></response></multistatus>"},
        {"too big", "larger",
         head + response("<getetag>" + std::string(5000, 'x') + "</getetag>") + tail},
        {"too deep", "deeper",
         head + response("<getetag>" + Repeat("<a>", 10) + Repeat("</a>", 10) + "</getetag>") +
             tail},
        {"too many responses", "responses",
         head + Repeat(response("<getetag>1</getetag>"), 4) + tail},
        {"too many properties", "properties",
         head + response(Repeat("<getetag>1</getetag>", 5)) + tail},
        {"too many parts", "parts",
         head + response("<resourcetype>" + Repeat("<collection/>", 5) + "</resourcetype>") + tail},
        {"too long a value", "longer",
         head + response("<getetag>" + std::string(65, 'x') + "</getetag>") + tail},
        {"too many elements kept over all responses", "elements",
         head + response(Repeat("<getetag>1</getetag>", 3)) +
             response(Repeat("<getetag>1</getetag>", 3)) + tail},
        {"a response without href", "no href",
         head + "<response><status>HTTP/1.1 404 Not Found</status></response>" + tail},
        {"a document type", "document type",
         "<!DOCTYPE multistatus [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" + head +
             response("<getetag>&b;</getetag>") + tail},
        {"external entity", "document type",
         "<!DOCTYPE multistatus [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + head +
             response("<getetag>&x;</getetag>") + tail},
    };
    for (const Case& c : cases) {
        Multistatus answer;
        std::string why;
        // Every refusal has the same HRESULT. The cases are told apart only by a word of the
        // reason.
        EXPECT_EQ(ReadMultistatus(c.text.data(), c.text.size(), &answer, &why, small),
                  DAV_E_BAD_ANSWER)
            << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
    // Within every limit, the same shape is read.
    std::string fits = head + Repeat(response("<getetag>1</getetag>"), 3) + tail;
    Multistatus answer;
    std::string why;
    EXPECT_EQ(ReadMultistatus(fits.data(), fits.size(), &answer, &why, small), com::S_OK) << why;
}

// libxml2's allocations, counted: what the reader holds at most while reading an answer.
std::atomic<std::int64_t> g_xmlBytes{0}, g_xmlPeak{0};
// Counts usable size rather than the size requested, so a block is added and later removed by the
// same amount.
void* CountedMalloc(size_t size) {
    void* p = std::malloc(size);
    if (p != nullptr) {
        const auto now = g_xmlBytes += static_cast<std::int64_t>(malloc_usable_size(p));
        // Raises the peak only while this count exceeds it. A failed exchange reloads peak and
        // tries again, so concurrent callers keep the maximum.
        for (auto peak = g_xmlPeak.load();
             now > peak && !g_xmlPeak.compare_exchange_weak(peak, now);) {
        }
    }
    return p;
}
void CountedFree(void* p) {
    if (p != nullptr) g_xmlBytes -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}
void* CountedRealloc(void* p, size_t size) {
    // The old block's size leaves the count before realloc, which may move or free it.
    if (p != nullptr) g_xmlBytes -= static_cast<std::int64_t>(malloc_usable_size(p));
    void* q = std::realloc(p, size);
    if (q != nullptr) {
        const auto now = g_xmlBytes += static_cast<std::int64_t>(malloc_usable_size(q));
        for (auto peak = g_xmlPeak.load();
             now > peak && !g_xmlPeak.compare_exchange_weak(peak, now);) {
        }
    }
    return q;
}
char* CountedStrdup(const char* text) {
    const size_t n = std::strlen(text) + 1;
    // Goes through CountedMalloc, so the copy is counted and is later released through CountedFree
    // like any other block. The length includes the terminator.
    auto* copy = static_cast<char*>(CountedMalloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

// An answer of many tiny elements (here 8 MiB of them, in a place nothing is kept from) costs
// the reader a window, not a node per element: a tree of it took about 30 times its size.
TEST(MultistatusTest, MemoryStaysBoundedForManyTinyElements) {
    const std::string answer =
        "<multistatus xmlns=\"DAV:\"><response><href>/ann1/calendar/</href><x>" +
        Repeat("<a/>", 2u << 20) + "</x><status>HTTP/1.1 200 OK</status></response></multistatus>";
    xmlFreeFunc freeFunc;
    xmlMallocFunc mallocFunc;
    xmlReallocFunc reallocFunc;
    xmlStrdupFunc strdupFunc;
    // The allocator currently in use is saved so it can be put back after the read.
    ASSERT_EQ(xmlMemGet(&freeFunc, &mallocFunc, &reallocFunc, &strdupFunc), 0);
    ASSERT_EQ(xmlMemSetup(CountedFree, CountedMalloc, CountedRealloc, CountedStrdup), 0);
    // The peak is reset to the present count, so subtracting before gives only what this one read
    // added.
    g_xmlPeak = g_xmlBytes.load();
    const std::int64_t before = g_xmlBytes.load();
    Multistatus read;
    std::string why;
    const com::HRESULT hr = ReadMultistatus(answer.data(), answer.size(), &read, &why);
    const std::int64_t peak = g_xmlPeak.load() - before;
    // The allocator is restored before any assertion, so a failing one cannot leave the counting
    // functions installed for later tests.
    xmlMemSetup(freeFunc, mallocFunc, reallocFunc, strdupFunc);
    ASSERT_EQ(hr, com::S_OK) << why;
    ASSERT_EQ(read.responses.size(), 1u);
    EXPECT_EQ(read.responses[0].status, 200);
    // 4 << 20 is 4 MiB, half the size of the answer.
    EXPECT_LT(peak, std::int64_t{4} << 20) << "bytes held by the XML reader at most";
}

TEST(MultistatusTest, StatusLines) {
    EXPECT_EQ(StatusOfLine("HTTP/1.1 200 OK"), 200);
    EXPECT_EQ(StatusOfLine("HTTP/1.1 404 Not Found"), 404);
    // Each bad line yields 0: empty, no code, a non-digit in the code, no protocol, and a code of
    // two digits.
    for (const char* bad : {"", "HTTP/1.1", "HTTP/1.1 2x0 OK", "200 OK", "HTTP/1.1 20"})
        EXPECT_EQ(StatusOfLine(bad), 0) << bad;
}

}  // namespace
}  // namespace dav
