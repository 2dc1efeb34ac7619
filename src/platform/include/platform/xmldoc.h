// The class library's XML document as the program reads XML texts: load a text or the bytes of a
// reply, walk the elements by name or in order, read an element's text and attributes. Built so that a
// text from outside can never make the parser read a file, reach the network or expand entities.
#pragma once

#include <memory>
#include <string>

namespace platform {

class TXMLDocument;

// A view of one element of a loaded document; valid while its document lives. A null node (no
// such element) answers every query with nothing.
class TXMLNode {
public:
    TXMLNode() = default;
    bool IsNull() const { return node_ == nullptr; }
    // The qualified name as written: prefix:local, or the local name alone.
    std::u16string NodeName() const;
    // The first direct child element with this qualified name (compared exactly: x:ID is not ID), or a
    // null node.
    TXMLNode FindNode(const std::u16string& name) const;
    // The element's character data (text and CDATA children joined). False for a null node and for
    // an element that holds other elements or an entity reference, which is never expanded.
    bool GetText(std::u16string* text) const;
    // The local name and the namespace URI ("" when the element is in no namespace).
    std::u16string LocalName() const;
    std::u16string NamespaceURI() const;
    // The first child element, and the next element beside this one; null nodes at the end.
    TXMLNode FirstChildElement() const;
    TXMLNode NextSiblingElement() const;
    // The attribute's value by namespace URI ("" for none) and local name. False when it is absent or
    // its value holds an entity reference, which is never expanded.
    bool GetAttribute(const std::u16string& namespaceUri, const std::u16string& localName,
                      std::u16string* value) const;

private:
    friend class TXMLDocument;
    explicit TXMLNode(void* node) : node_(node) {}
    void* node_ = nullptr;
};

class TXMLDocument {
public:
    TXMLDocument();
    ~TXMLDocument();
    TXMLDocument(const TXMLDocument&) = delete;
    TXMLDocument& operator=(const TXMLDocument&) = delete;

    // Parses a whole text. The text is already characters, so an encoding named by its declaration
    // is not applied. A DTD is read only for its well-formedness: no external subset or entity is
    // fetched, no entity is substituted, the parser's size and depth limits stay on. False, with
    // ErrorText() set and no document, when the text is not well-formed XML.
    bool LoadFromXML(const std::u16string& text);
    // Parses bytes as received: the encoding is the one a byte-order mark or the declaration names,
    // else UTF-8; bytes that do not fit it are an error. The same safeguards as LoadFromXML.
    bool LoadFromBytes(const char* data, std::size_t length);
    // Whether the loaded document carries a document type declaration.
    bool HasDocumentType() const;
    // The document element, or a null node when nothing is loaded.
    TXMLNode DocumentElement() const;
    // Why the last load failed: the parser's message and line, in English.
    const std::string& ErrorText() const { return error_; }

private:
    bool Parse(const char* data, std::size_t length, const char* encoding);
    struct Doc;
    std::unique_ptr<Doc> doc_;
    std::string error_;
};

}  // namespace platform
