// The login XML the authorisation module hands back, read as the login reads it, and the XML document
// walked element by element.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/Func_tarvo.h"
#include "platform/xmldoc.h"
#include "support/fuzz_root.h"

namespace {

// Every element's name, text and lookups by its own name, two levels deep.
void Walk(const platform::TXMLNode& node, int depth) {
    std::u16string text;
    node.GetText(&text);
    if (depth == 0) return;
    for (const char16_t* name : {u"FIO", u"ID", u"IsOmra", u"x:ID", u""}) Walk(node.FindNode(name), depth - 1);
    Walk(node.FindNode(node.NodeName()), depth - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    std::string xml(reinterpret_cast<const char*>(data), size);
    _TARVO_INFO rec;
    ParseLoginInfo(xml.c_str(), &rec);

    // The same bytes as UTF-16 code units straight into the document, unpaired surrogates included.
    std::u16string wide;
    for (std::size_t i = 0; i + 1 < size; i += 2) wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    platform::TXMLDocument doc;
    if (doc.LoadFromXML(wide)) Walk(doc.DocumentElement(), 2);
    return 0;
}
