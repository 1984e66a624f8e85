#include "multistatus.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dav/dav.h"

namespace dav {

namespace {

// The reader is streamed (xmlTextReader): no tree of the answer is built, so its memory is
// the reader's window and what is kept (bounded by the limits), not a node per element of an
// answer of many tiny elements (64 MiB of them made a tree of about 2 GB).
struct ReaderFree {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};
using Reader = std::unique_ptr<xmlTextReader, ReaderFree>;

const char* Chars(const xmlChar* text) {
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// One open element: the texts its text counts into (its own, a property's) and what it is.
enum class Kind {
    kOther,
    kSyncToken,
    kResponse,
    kHref,
    kStatus,
    kPropstat,
    kPropstatStatus,
    kProp,
    kProperty,
    kChild
};

struct Frame {
    Kind kind = Kind::kOther;
    std::string* text = nullptr;  // where text inside it goes (with the frames' around it)
};

class Walk {
  public:
    Walk(const XmlLimits& limits, std::string* why) : limits_(limits), why_(why) {}

    // Opens `data`; false (with the reason) for an answer over the size limit.
    bool Open(const char* data, size_t size) {
        if (size > limits_.maxBytes || size > static_cast<size_t>(INT32_MAX)) {
            *why_ = "the answer is larger than " + std::to_string(limits_.maxBytes) + " bytes";
            return false;
        }
        // No network, no entity substitution, no DTD loading; errors are not printed.
        reader_.reset(
            xmlReaderForMemory(data, static_cast<int>(size), "answer.xml", nullptr,
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
        if (reader_ == nullptr) *why_ = "the answer is not well-formed XML";
        return reader_ != nullptr;
    }

    // The next node; 1, 0 at the end, -1 on an error (with the reason).
    int Next() {
        const int r = xmlTextReaderRead(reader_.get());
        if (r < 0) *why_ = "the answer is not well-formed XML";
        if (r != 1) return r;
        const int type = xmlTextReaderNodeType(reader_.get());
        if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
            *why_ = "the answer declares a document type";
            return -1;
        }
        if (type == XML_READER_TYPE_ELEMENT &&
            xmlTextReaderDepth(reader_.get()) + 1 > limits_.maxDepth) {
            *why_ = "the answer nests deeper than " + std::to_string(limits_.maxDepth);
            return -1;
        }
        return 1;
    }

    int Type() const { return xmlTextReaderNodeType(reader_.get()); }
    bool Empty() const { return xmlTextReaderIsEmptyElement(reader_.get()) == 1; }
    bool Is(const char* ns, const char* name) const {
        return std::strcmp(Chars(xmlTextReaderConstNamespaceUri(reader_.get())), ns) == 0 &&
               std::strcmp(Chars(xmlTextReaderConstLocalName(reader_.get())), name) == 0;
    }
    std::string Namespace() const { return Chars(xmlTextReaderConstNamespaceUri(reader_.get())); }
    std::string Name() const { return Chars(xmlTextReaderConstLocalName(reader_.get())); }
    std::string NameAttribute() const {
        xmlChar* value =
            xmlTextReaderGetAttribute(reader_.get(), reinterpret_cast<const xmlChar*>("name"));
        std::string out = Chars(value);
        xmlFree(value);
        return out;
    }
    // Text, CDATA and blanks: what the value of an element is made of.
    bool IsText() const {
        const int type = Type();
        return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
               type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
    }
    const char* Value() const { return Chars(xmlTextReaderConstValue(reader_.get())); }

    // Counts one more kept element against the answer's budget.
    bool Keep() {
        if (++kept_ <= limits_.maxKept) return true;
        *why_ = "the answer has more than " + std::to_string(limits_.maxKept) + " elements";
        return false;
    }

  private:
    const XmlLimits& limits_;
    std::string* why_;
    Reader reader_;
    size_t kept_ = 0;
};

// Text into every open frame that collects it; false when one grows past the limit.
bool AddText(std::vector<Frame>& frames, const char* text, size_t limit) {
    for (Frame& f : frames) {
        if (f.text == nullptr) continue;
        f.text->append(text);
        if (f.text->size() > limit) return false;
    }
    return true;
}

// What an element opened at a place in a multistatus is, and where its contents go. False
// (with the reason) for a count over a limit.
bool OpenElement(Walk& walk, const XmlLimits& limits, std::vector<Frame>& frames,
                 Multistatus* result, size_t* props, std::string* why) {
    const Kind parent = frames.empty() ? Kind::kOther : frames.back().kind;
    Frame f;
    if (frames.empty()) {
        if (!walk.Is(kDavNs, "multistatus")) {
            *why = "the answer is not a multistatus";
            return false;
        }
    } else if (frames.size() == 1 && walk.Is(kDavNs, "sync-token")) {
        f = {Kind::kSyncToken, &result->syncToken};
        result->syncToken.clear();
    } else if (frames.size() == 1 && walk.Is(kDavNs, "response")) {
        if (result->responses.size() >= limits.maxResponses) {
            *why = "the answer has more than " + std::to_string(limits.maxResponses) + " responses";
            return false;
        }
        if (!walk.Keep()) return false;
        result->responses.emplace_back();
        *props = 0;
        f.kind = Kind::kResponse;
    } else if (parent == Kind::kResponse) {
        Response& response = result->responses.back();
        if (walk.Is(kDavNs, "href")) {
            f.kind = Kind::kHref;
            // A response may name several hrefs (one status for all); the first is kept.
            if (response.href.empty()) f.text = &response.href;
        } else if (walk.Is(kDavNs, "status")) {
            f.kind = Kind::kStatus;
        } else if (walk.Is(kDavNs, "propstat")) {
            if (!walk.Keep()) return false;
            response.propstats.emplace_back();
            f.kind = Kind::kPropstat;
        }
    } else if (parent == Kind::kPropstat) {
        if (walk.Is(kDavNs, "status")) f.kind = Kind::kPropstatStatus;
        if (walk.Is(kDavNs, "prop")) f.kind = Kind::kProp;
    } else if (parent == Kind::kProp) {
        if (++*props > limits.maxPropsPerResponse) {
            *why = "a response has more than " + std::to_string(limits.maxPropsPerResponse) +
                   " properties";
            return false;
        }
        if (!walk.Keep()) return false;
        auto& list = result->responses.back().propstats.back().props;
        list.push_back({walk.Namespace(), walk.Name(), {}, {}});
        f = {Kind::kProperty, &list.back().text};
    } else if (parent == Kind::kProperty) {
        XmlProperty& prop = result->responses.back().propstats.back().props.back();
        if (prop.children.size() >= limits.maxChildren) {
            *why = "a property has more than " + std::to_string(limits.maxChildren) + " parts";
            return false;
        }
        if (!walk.Keep()) return false;
        prop.children.push_back({walk.Namespace(), walk.Name(), {}, walk.NameAttribute()});
        f = {Kind::kChild, &prop.children.back().text};
    }
    frames.push_back(f);
    return true;
}

// Closes the innermost element: a status line is read, a response must name its href.
bool CloseElement(std::vector<Frame>& frames, std::string& statusText, Multistatus* result,
                  std::string* why) {
    const Kind kind = frames.back().kind;
    frames.pop_back();
    if (kind == Kind::kStatus) result->responses.back().status = StatusOfLine(statusText);
    if (kind == Kind::kPropstatStatus)
        result->responses.back().propstats.back().status = StatusOfLine(statusText);
    if (kind == Kind::kResponse && result->responses.back().href.empty()) {
        *why = "a response names no href";
        return false;
    }
    return true;
}

}  // namespace

const XmlProperty* Response::Find(const char* ns, const char* name) const {
    for (const Propstat& propstat : propstats) {
        if (propstat.status != 200) continue;
        for (const XmlProperty& prop : propstat.props)
            if (prop.ns == ns && prop.name == name) return &prop;
    }
    return nullptr;
}

long StatusOfLine(const std::string& line) {
    // "HTTP/1.1 200 OK": the three digits after the first space.
    size_t space = line.find(' ');
    if (line.rfind("HTTP/", 0) != 0 || space == std::string::npos || line.size() < space + 4)
        return 0;
    long status = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

com::HRESULT ReadMultistatus(const char* data, size_t size, Multistatus* result, std::string* why,
                             const XmlLimits& limits) {
    *result = {};
    Walk walk(limits, why);
    if (!walk.Open(data, size)) return DAV_E_BAD_ANSWER;
    std::vector<Frame> frames;
    std::string statusText;
    size_t props = 0;
    bool rooted = false;
    int r = 0;
    while ((r = walk.Next()) == 1) {
        const int type = walk.Type();
        if (type == XML_READER_TYPE_ELEMENT) {
            if (frames.empty() && rooted) continue;  // not well-formed: the read fails
            rooted = true;
            if (!OpenElement(walk, limits, frames, result, &props, why)) break;
            Frame& f = frames.back();
            if (f.kind == Kind::kStatus || f.kind == Kind::kPropstatStatus) {
                statusText.clear();
                f.text = &statusText;
            }
            if (walk.Empty() && !CloseElement(frames, statusText, result, why)) break;
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            if (frames.empty() || !CloseElement(frames, statusText, result, why)) break;
        } else if (walk.IsText() && !AddText(frames, walk.Value(), limits.maxText)) {
            *why = "a property value is longer than " + std::to_string(limits.maxText);
            break;
        }
    }
    if (r != 0 || !rooted) {
        if (r == 0) *why = "the answer is not well-formed XML";
        *result = {};
        return DAV_E_BAD_ANSWER;
    }
    return com::S_OK;
}

std::vector<std::string> ReadErrorConditions(const char* data, size_t size,
                                             const XmlLimits& limits) {
    std::vector<std::string> conditions;
    std::string why;
    Walk walk(limits, &why);
    if (size == 0 || !walk.Open(data, size)) return {};
    int depth = 0, r = 0;
    while ((r = walk.Next()) == 1) {
        const int type = walk.Type();
        if (type == XML_READER_TYPE_ELEMENT) {
            if (depth == 0 && !walk.Is(kDavNs, "error")) return {};
            if (depth == 1 && conditions.size() < limits.maxChildren)
                conditions.push_back(walk.Name());
            if (!walk.Empty()) ++depth;
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            --depth;
        }
    }
    return r == 0 ? conditions : std::vector<std::string>{};
}

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void SyncChangesOf(const Multistatus& answer, SyncChanges* changes) {
    *changes = {};
    changes->token = Trim(answer.syncToken);
    for (const Response& response : answer.responses) {
        if (response.status == 404) {
            changes->removed.push_back(response.href);
        } else if (response.status == 507) {
            changes->truncated = true;
        } else if (const XmlProperty* etag = response.Find(kDavNs, "getetag")) {
            changes->changed.push_back({response.href, Trim(etag->text), {}});
        }
    }
}

}  // namespace dav
