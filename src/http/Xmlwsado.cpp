// Reply bodies as recordsets: the XML check on the platform's XML document, then a memory stream
// opened by "ADODB.Recordset".
#include "http/Xmlwsado.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/IDispatchLib.h"
#include "platform/xmldoc.h"

namespace {

// How much of a text that failed the check the debug log shows: the reply may carry the user's
// passport data and names.
constexpr std::size_t kLoggedPrefix = 32;

// The stream steps' failures, raised inside the conversion.
struct StepError {
    // Carries the step's own message out to the catch in RecordsetFromXMLEx, which puts the step
    // number in front of it.
    std::string message;
};

// Releases each interface only if it was obtained, newest first, so a failure at any step frees
// just what the earlier steps got.
class StreamOwner {
public:
    ~StreamOwner() {
        if (unknown) unknown->Release();
        if (adapter) adapter->Release();
        if (memory) memory->Release();
    }
    IStream* memory = nullptr;
    IStream* adapter = nullptr;
    IUnknown* unknown = nullptr;
};

// Control characters become "." so the logged prefix stays on one line; at most kLoggedPrefix
// bytes of the reply are shown.
void LogFailedText(const char* xml, std::size_t length) {
    std::string prefix(xml, std::min(length, kLoggedPrefix));
    for (char& c : prefix)
        if (static_cast<unsigned char>(c) < 0x20) c = '.';
    DebugLog("CheckXML. XML text of " + std::to_string(length) + " bytes, beginning: " + prefix);
}

}  // namespace

// A length of zero or less is parsed as an empty text. 1 carries the parser's own error text, and
// 2 means an exception escaped the parse, with its text appended to err.
int CheckXML(const char* xml, int length, std::string* err) {
    int result = 0;
    try {
        platform::TXMLDocument doc;
        if (!doc.LoadFromBytes(xml, length > 0 ? static_cast<std::size_t>(length) : 0)) {
            *err = Cp1251("CheckXML. Ошибка разбора XML: ") + doc.ErrorText();
            result = 1;
        }
    } catch (...) {
        AppendErrorText(err, ErrorJoin::Adjacent, Cp1251("CheckXML. Ошибка разбора XML"));
        result = 2;
    }
    // The log is keyed on err rather than on result, so callers clear err before the check, as
    // RecordsetFromXMLEx does.
    if (!err->empty()) LogFailedText(xml ? xml : "", xml && length > 0 ? static_cast<std::size_t>(length) : 0);
    return result;
}

int CheckXML(const char* xml, std::string* err) {
    // The length comes from strlen, so the text ends at its first zero byte; NULL counts as empty.
    return CheckXML(xml, xml ? static_cast<int>(std::strlen(xml)) : 0, err);
}

// The caller owns the stream; this function only passes it to the recordset's Open as a variant
// argument.
Recordset* OpenRS(IUnknown* stream, std::string* err) {
    if (!stream) {
        *err = Cp1251("OpenRS. Ошибка входных данных. IUnknown empty.");
        return nullptr;
    }
    try {
        TMyComPtr rs;
        rs.CreateObject(u"ADODB.Recordset");
        TVAR_ARGS args;
        args.Add(Variant(stream));
        rs.CallMethod(u"Open", &args);
        IDispatch* disp = rs.GetDispatch();
        if (!disp) {
            *err = Cp1251("OpenRS. ADODB.Recordset. IDispatch empty.");
            return nullptr;
        }
        // The added reference is the one the returned pointer carries, and the caller releases it.
        disp->AddRef();
        return disp;
    } catch (const TError& e) {
        SetErrorOrLog(err, Cp1251("OpenRS. Ошибка получения объекта RecordSet.\r\nДоп. инфо: ") + e.Message,
                      static_cast<DWORD>(e.Code), ErrorLookup::OleError);
    } catch (...) {
        SetErrorOrLog(err, Cp1251("OpenRS. Неизвестная ошибка."), 0, ErrorLookup::OleError);
    }
    return nullptr;
}

Recordset* RecordsetFromXMLEx(const char* data, int length, std::string* err) {
    // Cleared first so that only this call's failures show in err, which CheckXML also relies on.
    err->clear();
    if (length <= 0 || !data) {
        *err = Cp1251("RecordsetFromXMLEx. Передан пустой блок данных");
        return nullptr;
    }
    const std::size_t size = static_cast<std::size_t>(length);
    static const char kDeclared[] = "<?xml version='1.0'?>";
    static const char kBare[] = "<xml ";
    // Only these two exact openings pass: a declaration written with single quotes and no other
    // attributes, or a bare "<xml " element. A declaration with double quotes or an encoding
    // attribute is refused here.
    auto startsWith = [&](const char* prefix, std::size_t n) { return size >= n && std::memcmp(data, prefix, n) == 0; };
    if (!startsWith(kDeclared, sizeof kDeclared - 1) && !startsWith(kBare, sizeof kBare - 1)) {
        // What the server sent instead, typically an error page.
        err->assign(data, std::min<std::size_t>(size, 1024));
        return nullptr;
    }
    if (CheckXML(data, length, err) != 0) return nullptr;

    // Tells which stage failed: 1 creates and fills the memory stream, 2 and 3 query its
    // interfaces, and 4 opens the recordset.
    int step = 0;
    try {
        StreamOwner s;
        step = 1;
        // A NULL handle lets the call allocate its own memory, and TRUE frees that memory when the
        // stream is released.
        if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s.memory)))
            throw StepError{FormatErrorMessage("Could not create Stream object")};
        ULONG written = 0;
        LARGE_INTEGER zero{};
        // A short write counts as a failure. The seek back to the start is needed because the
        // recordset reads from the stream's current position, which after the write is its end.
        if (FAILED(s.memory->Write(data, static_cast<ULONG>(size), &written)) || written != size ||
            FAILED(s.memory->Seek(zero, STREAM_SEEK_SET, nullptr)))
            throw StepError{FormatErrorMessage("Could not create Stream object")};
        step = 2;
        if (FAILED(s.memory->QueryInterface(IID_IStream, reinterpret_cast<void**>(&s.adapter))))
            throw StepError{FormatErrorMessage("Could not create Stream interface")};
        step = 3;
        if (FAILED(s.adapter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&s.unknown))))
            throw StepError{FormatErrorMessage("Could not Query TStreamAdapter IID_IUnknown interface")};
        step = 4;
        // OpenRS returns its own reference; the three stream references are released by
        // StreamOwner as this scope ends.
        return OpenRS(s.unknown, err);
    } catch (const StepError& e) {
        *err = Cp1251("Не удалось преобразовать источник данных из XML в ADODB (") + std::to_string(step) + "): " +
               e.message;
    } catch (...) {
        *err = Cp1251("Не удалось преобразовать источник данных из XML в ADODB (") + std::to_string(step) + ")";
    }
    return nullptr;
}

Recordset* RecordsetFromXML(std::string xml, std::string* err) {
    // Text longer than INT_MAX is cut to INT_MAX bytes before the conversion.
    return RecordsetFromXMLEx(xml.data(), static_cast<int>(std::min<std::size_t>(xml.size(), INT_MAX)), err);
}
