// A CA reply read as an XML recordset, as the wizard reads it: the check, the rowset and every field of
// every record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/IDispatchLib.h"
#include "http/Xmlwsado.h"
#include "support/fuzz_root.h"

namespace {

// Reads the name and value of every field in up to 64 records. A TError thrown by any property get
// or by MoveNext ends the walk quietly, so a malformed rowset only cuts the reading short.
void ReadAll(Recordset* made) {
    TMyComPtr rs;
    TMyComPtr::Attach(&rs, made);
    made->Release();
    try {
        Variant fields = rs.GetProperty(u"Fields");
        TMyComPtr list;
        TMyComPtr::Attach(&list, fields.AsDispatch());
        int count = 0;
        // Count is read once, and every record then asks for the same field positions, 0 to count
        // - 1.
        list.GetProperty(u"Count").ToInt(&count);
        // EOF is read again before each record, after the previous MoveNext. The cap of 64 ends
        // the loop even if EOF never turns true.
        for (int record = 0; record < 64 && !rs.GetProperty(u"EOF").Ole().boolVal; ++record) {
            for (int i = 0; i < count; ++i) {
                TVAR_ARGS args;
                args.Add(Variant(i));
                TMyComPtr field;
                TMyComPtr::Attach(&field, list.GetProperty(u"Item", &args).AsDispatch());
                AnsiString text;
                // Value and Name go into the same string because only the conversion of each is
                // being exercised.
                field.GetProperty(u"Value").ToString(&text);
                field.GetProperty(u"Name").ToString(&text);
            }
            rs.CallMethod(u"MoveNext");
        }
    } catch (const TError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRootWithCom();
    std::string err;
    // A null result means the XML did not give a recordset; err receives the parser's text and is
    // not looked at.
    Recordset* made = RecordsetFromXMLEx(reinterpret_cast<const char*>(data), static_cast<int>(size), &err);
    if (made) ReadAll(made);
    return 0;
}
