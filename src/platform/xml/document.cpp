// The XML document on libxml2, with every option that lets a text reach outside the parser left off.
#include "platform/xmldoc.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <mutex>
#include <vector>

#include "platform/kernel/codepage.h"

namespace platform {
namespace {

// The text as UTF-8; false for unpaired surrogates, which no XML text may hold.
bool ToUtf8(const std::u16string& text, std::string* out) {
    // Cleared first, so a failed conversion leaves no old contents behind.
    out->clear();
    // An empty input would make WideCharToMultiByte return 0, which reads as failure, so it is
    // answered here.
    if (text.empty()) return true;
    // The first call measures and the second fills; with WC_ERR_INVALID_CHARS an unpaired
    // surrogate makes the call return 0.
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                                0, nullptr, nullptr);
    if (n <= 0) return false;
    out->resize(static_cast<std::size_t>(n));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                               out->data(), n, nullptr, nullptr) == n;
}

std::u16string FromUtf8(const xmlChar* text) {
    if (!text || !*text) return {};
    const char* s = reinterpret_cast<const char*>(text);
    // Length -1 makes the count include the terminating NUL, so n <= 1 means either an empty
    // result or a failure.
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    if (n <= 1) return {};
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
    // Drops the NUL: "ab" gives n = 3, which is resized to 2.
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// libxml2 is initialised once per process, before the first parse.
void InitParserOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// No XML_PARSE_NOENT (substitution), DTDLOAD, DTDATTR, DTDVALID, XINCLUDE or HUGE.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;

xmlNode* Element(void* node) { return static_cast<xmlNode*>(node); }

// The element's name as written: prefix:local, or the local name alone.
std::string QualifiedName(const xmlNode* node) {
    std::string name = reinterpret_cast<const char*>(node->name);
    // Prefix "x" and local name "item" give "x:item".
    if (node->ns && node->ns->prefix) name = reinterpret_cast<const char*>(node->ns->prefix) + (":" + name);
    return name;
}

}  // namespace

// Owns the parsed xmlDoc and frees it when doc_ is reset or destroyed.
struct TXMLDocument::Doc {
    explicit Doc(xmlDoc* d) : doc(d) {}
    ~Doc() { xmlFreeDoc(doc); }
    xmlDoc* doc;
};

std::u16string TXMLNode::NodeName() const {
    return node_ ? FromUtf8(reinterpret_cast<const xmlChar*>(QualifiedName(Element(node_)).c_str())) : std::u16string();
}

TXMLNode TXMLNode::FindNode(const std::u16string& name) const {
    std::string wanted;
    // A name with an unpaired surrogate matches nothing and yields an empty node.
    if (!node_ || !ToUtf8(name, &wanted)) return {};
    for (xmlNode* c = Element(node_)->children; c; c = c->next) {
        // Searches only direct children and compares the prefix as written, not the namespace URI.
        if (c->type == XML_ELEMENT_NODE && wanted == QualifiedName(c)) return TXMLNode(c);
    }
    return {};
}

bool TXMLNode::GetText(std::u16string* text) const {
    if (!node_ || !text) return false;
    std::u16string out;
    // Joins the text and CDATA children and skips comments and PIs; an element or entity-reference
    // child fails the call and leaves *text unchanged.
    for (xmlNode* c = Element(node_)->children; c; c = c->next) {
        switch (c->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                out += FromUtf8(c->content);
                break;
            case XML_COMMENT_NODE:
            case XML_PI_NODE:
                break;
            default:  // an element or an entity reference
                return false;
        }
    }
    *text = std::move(out);
    return true;
}

std::u16string TXMLNode::LocalName() const {
    return node_ ? FromUtf8(Element(node_)->name) : std::u16string();
}

std::u16string TXMLNode::NamespaceURI() const {
    return node_ && Element(node_)->ns ? FromUtf8(Element(node_)->ns->href) : std::u16string();
}

TXMLNode TXMLNode::FirstChildElement() const {
    if (!node_) return {};
    for (xmlNode* c = Element(node_)->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return TXMLNode(c);
    return {};
}

TXMLNode TXMLNode::NextSiblingElement() const {
    if (!node_) return {};
    for (xmlNode* c = Element(node_)->next; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return TXMLNode(c);
    return {};
}

bool TXMLNode::GetAttribute(const std::u16string& namespaceUri, const std::u16string& localName,
                            std::u16string* value) const {
    std::string uri, local;
    if (!node_ || !value || !ToUtf8(namespaceUri, &uri) || !ToUtf8(localName, &local)) return false;
    for (xmlAttr* a = Element(node_)->properties; a; a = a->next) {
        // An attribute without a namespace matches only an empty namespaceUri.
        const char* href = a->ns && a->ns->href ? reinterpret_cast<const char*>(a->ns->href) : "";
        if (local != reinterpret_cast<const char*>(a->name) || uri != href) continue;
        // Read the text children alone: libxml2's own getters would expand an entity reference.
        std::u16string out;
        for (xmlNode* c = a->children; c; c = c->next) {
            // Any child that is not plain text, such as an entity reference, makes the lookup
            // fail.
            if (c->type != XML_TEXT_NODE) return false;
            out += FromUtf8(c->content);
        }
        *value = std::move(out);
        return true;
    }
    // No matching attribute: returns false and leaves *value untouched.
    return false;
}

TXMLDocument::TXMLDocument() = default;
TXMLDocument::~TXMLDocument() = default;

bool TXMLDocument::LoadFromXML(const std::u16string& text) {
    // The old document is dropped first, so a failed load leaves none loaded.
    doc_.reset();
    error_.clear();
    std::string utf8;
    if (!ToUtf8(text, &utf8)) {
        error_ = "The text holds an unpaired surrogate";
        return false;
    }
    // The bytes have just been converted, so UTF-8 is passed as the encoding.
    return Parse(utf8.data(), utf8.size(), "UTF-8");
}

bool TXMLDocument::LoadFromBytes(const char* data, std::size_t length) {
    doc_.reset();
    error_.clear();
    // Null data becomes length 0 and fails as empty; a null encoding lets libxml2 work it out from
    // the bytes.
    return Parse(data, data ? length : 0, nullptr);
}

bool TXMLDocument::Parse(const char* data, std::size_t length, const char* encoding) {
    InitParserOnce();
    if (length == 0) {
        error_ = "The text is empty";
        return false;
    }
    // Checked because the length is passed to libxml2 as an int.
    if (length > static_cast<std::size_t>(INT_MAX)) {
        error_ = "The text is too long";
        return false;
    }
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), &xmlFreeParserCtxt);
    if (!ctxt) {
        error_ = "No memory for the XML parser";
        return false;
    }
    xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), data, static_cast<int>(length), nullptr, encoding, kParseOptions);
    // Failure covers both a missing document and a document returned while the context marks it
    // not well-formed.
    if (!doc || !ctxt->wellFormed) {
        const xmlError* e = xmlCtxtGetLastError(ctxt.get());
        error_ = e && e->message ? std::string(e->message) : std::string("The text is not well-formed XML");
        while (!error_.empty() && (error_.back() == '\n' || error_.back() == '\r')) error_.pop_back();
        if (e) error_ += " (line " + std::to_string(e->line) + ")";
        // Freed here, because on failure it is never handed to a Doc.
        if (doc) xmlFreeDoc(doc);
        return false;
    }
    doc_ = std::make_unique<Doc>(doc);
    return true;
}

bool TXMLDocument::HasDocumentType() const {
    // True when the text carried a DOCTYPE with an internal or external subset.
    return doc_ && (doc_->doc->intSubset || doc_->doc->extSubset);
}

TXMLNode TXMLDocument::DocumentElement() const {
    // Without a loaded document, returns an empty node.
    return doc_ ? TXMLNode(xmlDocGetRootElement(doc_->doc)) : TXMLNode();
}

}  // namespace platform
