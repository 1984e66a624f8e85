#include "multistatus.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "dav/dav.h"

namespace dav {

namespace {

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

const char* Chars(const xmlChar* text) {
    return reinterpret_cast<const char*>(text);
}

bool Is(const xmlNode* node, const char* ns, const char* name) {
    return node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
           std::strcmp(Chars(node->ns->href), ns) == 0 && std::strcmp(Chars(node->name), name) == 0;
}

std::string NamespaceOf(const xmlNode* node) {
    return node->ns != nullptr ? Chars(node->ns->href) : "";
}

// The text directly or indirectly inside `node`, or false when it is longer than `limit`.
bool TextOf(const xmlNode* node, size_t limit, std::string* text) {
    text->clear();
    const xmlNode* at = node->children;
    int depth = 0;
    while (at != nullptr) {
        if ((at->type == XML_TEXT_NODE || at->type == XML_CDATA_SECTION_NODE) &&
            at->content != nullptr) {
            text->append(Chars(at->content));
            if (text->size() > limit) return false;
        }
        if (at->type == XML_ELEMENT_NODE && at->children != nullptr) {
            at = at->children;
            ++depth;
            continue;
        }
        while (at != nullptr && at->next == nullptr && depth > 0) {
            at = at->parent;
            --depth;
        }
        at = at != nullptr ? at->next : nullptr;
    }
    return true;
}

// Parses `data` as one XML document without a DTD; checks its size and nesting.
com::HRESULT Parse(const char* data, size_t size, const XmlLimits& limits, Doc* doc,
                   std::string* why) {
    if (size > limits.maxBytes) {
        *why = "the answer is larger than " + std::to_string(limits.maxBytes) + " bytes";
        return DAV_E_BAD_ANSWER;
    }
    if (size > static_cast<size_t>(INT32_MAX)) return DAV_E_BAD_ANSWER;
    // No network, no entity substitution, no DTD loading; errors are not printed.
    doc->reset(xmlReadMemory(data, static_cast<int>(size), "answer.xml", nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (*doc == nullptr || xmlDocGetRootElement(doc->get()) == nullptr) {
        *why = "the answer is not well-formed XML";
        return DAV_E_BAD_ANSWER;
    }
    if ((*doc)->intSubset != nullptr || (*doc)->extSubset != nullptr) {
        *why = "the answer declares a document type";
        return DAV_E_BAD_ANSWER;
    }
    // Nesting, walked without recursion.
    const xmlNode* at = xmlDocGetRootElement(doc->get());
    int depth = 1;
    while (at != nullptr) {
        if (at->type == XML_ELEMENT_NODE && at->children != nullptr) {
            if (++depth > limits.maxDepth) {
                *why = "the answer nests deeper than " + std::to_string(limits.maxDepth);
                return DAV_E_BAD_ANSWER;
            }
            at = at->children;
            continue;
        }
        while (at != nullptr && at->next == nullptr) {
            at = at->parent;
            --depth;
            if (at != nullptr && at->type == XML_DOCUMENT_NODE) at = nullptr;
        }
        if (at != nullptr) at = at->next;
    }
    return com::S_OK;
}

com::HRESULT ReadProperty(const xmlNode* element, const XmlLimits& limits, XmlProperty* prop,
                          std::string* why) {
    prop->ns = NamespaceOf(element);
    prop->name = Chars(element->name);
    if (!TextOf(element, limits.maxText, &prop->text)) {
        *why = "a property value is longer than " + std::to_string(limits.maxText);
        return DAV_E_BAD_ANSWER;
    }
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (prop->children.size() >= limits.maxChildren) {
            *why = "a property has more than " + std::to_string(limits.maxChildren) + " parts";
            return DAV_E_BAD_ANSWER;
        }
        XmlChild part;
        part.ns = NamespaceOf(child);
        part.name = Chars(child->name);
        if (!TextOf(child, limits.maxText, &part.text)) return DAV_E_BAD_ANSWER;
        if (xmlChar* name = xmlGetProp(child, reinterpret_cast<const xmlChar*>("name"))) {
            part.nameAttribute = Chars(name);
            xmlFree(name);
        }
        prop->children.push_back(std::move(part));
    }
    return com::S_OK;
}

com::HRESULT ReadResponse(const xmlNode* element, const XmlLimits& limits, Response* response,
                          std::string* why) {
    size_t props = 0;
    for (const xmlNode* part = element->children; part != nullptr; part = part->next) {
        std::string text;
        if (Is(part, kDavNs, "href")) {
            if (!TextOf(part, limits.maxText, &text)) return DAV_E_BAD_ANSWER;
            // A response may name several hrefs (one status for all); the first is kept.
            if (response->href.empty()) response->href = text;
        } else if (Is(part, kDavNs, "status")) {
            if (!TextOf(part, limits.maxText, &text)) return DAV_E_BAD_ANSWER;
            response->status = StatusOfLine(text);
        } else if (Is(part, kDavNs, "propstat")) {
            Propstat propstat;
            for (const xmlNode* p = part->children; p != nullptr; p = p->next) {
                if (Is(p, kDavNs, "status")) {
                    if (!TextOf(p, limits.maxText, &text)) return DAV_E_BAD_ANSWER;
                    propstat.status = StatusOfLine(text);
                } else if (Is(p, kDavNs, "prop")) {
                    for (const xmlNode* v = p->children; v != nullptr; v = v->next) {
                        if (v->type != XML_ELEMENT_NODE) continue;
                        if (++props > limits.maxPropsPerResponse) {
                            *why = "a response has more than " +
                                   std::to_string(limits.maxPropsPerResponse) + " properties";
                            return DAV_E_BAD_ANSWER;
                        }
                        XmlProperty prop;
                        com::HRESULT hr = ReadProperty(v, limits, &prop, why);
                        if (com::FAILED(hr)) return hr;
                        propstat.props.push_back(std::move(prop));
                    }
                }
            }
            response->propstats.push_back(std::move(propstat));
        }
    }
    if (response->href.empty()) {
        *why = "a response names no href";
        return DAV_E_BAD_ANSWER;
    }
    return com::S_OK;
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
    Doc doc;
    com::HRESULT hr = Parse(data, size, limits, &doc, why);
    if (com::FAILED(hr)) return hr;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!Is(root, kDavNs, "multistatus")) {
        *why = "the answer is not a multistatus";
        return DAV_E_BAD_ANSWER;
    }
    for (const xmlNode* node = root->children; node != nullptr; node = node->next) {
        if (Is(node, kDavNs, "sync-token")) {
            if (!TextOf(node, limits.maxText, &result->syncToken)) return DAV_E_BAD_ANSWER;
        } else if (Is(node, kDavNs, "response")) {
            if (result->responses.size() >= limits.maxResponses) {
                *why = "the answer has more than " + std::to_string(limits.maxResponses) +
                       " responses";
                return DAV_E_BAD_ANSWER;
            }
            Response response;
            hr = ReadResponse(node, limits, &response, why);
            if (com::FAILED(hr)) return hr;
            result->responses.push_back(std::move(response));
        }
    }
    return com::S_OK;
}

std::vector<std::string> ReadErrorConditions(const char* data, size_t size,
                                             const XmlLimits& limits) {
    std::vector<std::string> conditions;
    Doc doc;
    std::string why;
    if (size == 0 || com::FAILED(Parse(data, size, limits, &doc, &why))) return conditions;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!Is(root, kDavNs, "error")) return conditions;
    for (const xmlNode* node = root->children; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && conditions.size() < limits.maxChildren)
            conditions.emplace_back(Chars(node->name));
    }
    return conditions;
}

}  // namespace dav
