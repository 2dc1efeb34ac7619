// The standard error text and the message lookups behind it.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "common/ErrorText.h"

#include <cstdio>
#include <cstring>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "platform/owner.h"

namespace {

// This is the user-default language id. The second pass passes 0, which lets FormatMessageA pick
// by its own language order.
constexpr DWORD kLangUserDefault = 0x400;
// The caller's buffer is taken as 4096 bytes. Keeping the text at 4090 or fewer characters leaves
// room for the NUL.
constexpr std::size_t kAppendBufferSize = 4096;
constexpr std::size_t kAppendLimit = 4090;

// Bits 16-28 of an HRESULT. For 0x80040154 this gives 4, which is FACILITY_ITF; plain Win32 codes
// such as 12002 give 0.
DWORD Facility(DWORD code) { return (code >> 16) & 0x1FFF; }

// FormatMessageA into a LocalAlloc'd buffer, in the user's language and then in any.
std::string FormatFrom(DWORD source, HMODULE module, DWORD code) {
    const DWORD flags = source | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    for (DWORD language : {kLangUserDefault, DWORD{0}}) {
        char* raw = nullptr;
        const DWORD n = FormatMessageA(flags, module, code, language, reinterpret_cast<LPSTR>(&raw), 0, nullptr);
        // FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageA LocalAlloc the text into raw. The
        // owner frees it on each pass, after the string has copied it.
        TLocalFree<char> owner(raw);
        if (n > 0 && raw) return std::string(raw, n);
    }
    return {};
}

// The module a code's messages live in; loaded is set when this call must free it.
struct MessageModule {
    HMODULE handle = nullptr;
    bool loaded = false;
    const char* missingText = nullptr;  // the fixed text when the module is absent

    // Copying is deleted so that the destructor frees a loaded library only once.
    MessageModule(const MessageModule&) = delete;
    MessageModule& operator=(const MessageModule&) = delete;
    MessageModule(DWORD code, bool winHttp) {
        const DWORD facility = Facility(code);
        if (facility == FACILITY_ITF) {
            // ITF codes are looked up in the executable's own module. It is not loaded here, so it
            // is never freed.
            handle = GetModuleHandleA(nullptr);
        } else if (facility == 528) {
            Load("tspcli.dll", "TSP client error");
        } else if (facility == 529) {
            Load("ocspcli.dll", "OCSP client error");
        } else if (code >= 12000 && code <= 12175) {
            // WinHTTP-range codes have no fixed text, so a missing module falls through to the
            // system table.
            Load(winHttp ? "winhttp.dll" : "wininet.dll", nullptr);
        }
    }
    ~MessageModule() {
        if (loaded) FreeLibrary(handle);
    }
    void Load(const char* name, const char* fallback) {
        handle = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        loaded = handle != nullptr;
        if (!handle) missingText = fallback;
    }
};

std::string RemoveCrLf(std::string text) {
    // Only CR LF pairs are removed: "a\r\nb\r\n" becomes "ab", and a lone LF stays.
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 2);
    return text;
}

using BstrOwner = platform::TOwner<BSTR, &SysFreeString>;

std::string BstrToAnsi(BSTR text) {
    TLocalFree<char> ansi(WideToAnsiAlloc(text));
    return ansi.Get() ? std::string(ansi.Get()) : std::string();
}

std::string LastErrorPart(const char* prefix, DWORD code, const std::string& message) {
    // Code 0x80004005 gives "\r\n", the prefix, "80004005: " and the message; code 5 gives just
    // "5", with no padding.
    return "\r\n" + Cp1251(prefix) + HexCode(code) + ": " + message;
}

}  // namespace

std::string HexCode(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

std::string GetSystemErrorMessage(DWORD code, bool winHttp) {
    try {
        std::string text;
        {
            MessageModule module(code, winHttp);
            if (module.missingText) return module.missingText;
            if (module.handle) text = FormatFrom(FORMAT_MESSAGE_FROM_HMODULE, module.handle, code);
        }
        if (text.empty()) text = FormatFrom(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
        return text.empty() ? Cp1251("...Не определено...") : text;
    } catch (...) {
        return Cp1251("Неизвестная ошибка в GetSystemErrorMessage");
    }
}

std::string GetOleErrorText() {
    IErrorInfo* info = nullptr;
    // GetErrorInfo clears the thread's error object, so a second call returns "".
    if (GetErrorInfo(0, &info) != S_OK || !info) return {};
    std::string text;
    BstrOwner description, source;
    if (SUCCEEDED(info->GetDescription(description.Out())) && description) text = BstrToAnsi(description.Get());
    // The source is added only after a non-empty description.
    if (SUCCEEDED(info->GetSource(source.Out())) && source && !text.empty())
        text += "\r\nSource = " + BstrToAnsi(source.Get());
    info->Release();
    return text;
}

std::string FormatErrorMessage(std::string text, DWORD code, ErrorLookup lookup) {
    // The last error is read before any call below can change it. When it is 0, the code takes its
    // place in the shown part.
    const DWORD le = GetLastError();
    const DWORD shown = le != 0 ? le : code;
    const bool winHttp = HasLookup(lookup, ErrorLookup::WinHttp);
    const std::string sys = shown != 0 ? GetSystemErrorMessage(shown, winHttp) : std::string();
    std::string extra;
    // For an ITF code that differs from the last error, the code's own message is added on a
    // single line.
    if (le != code && Facility(code) == FACILITY_ITF) extra = RemoveCrLf(GetSystemErrorMessage(code, false));
    // The error object is consumed even when the OleError flag is off.
    const std::string oleText = GetOleErrorText();

    std::string out = std::move(text);
    if (HasLookup(lookup, ErrorLookup::OleError) && !oleText.empty()) out += "\r\nOLE Error: " + oleText;
    if (le != 0 || (code != 0 && !sys.empty())) out += LastErrorPart("Ошибка LE № 0x", shown, sys);
    if (code != 0) {
        if (!extra.empty()) out += Cp1251(" Доп. инфо: ") + extra;
        // The code is shown in parentheses only when the part above showed the last error instead.
        if (le != 0) out += " (0x" + HexCode(code) + ")";
    }
    return out;
}

void SetErrorOrLog(std::string* err, std::string text, DWORD code, ErrorLookup lookup) {
    std::string message = FormatErrorMessage(std::move(text), code, lookup);
    if (err)
        *err = std::move(message);
    else
        DebugLog(std::move(message));
}

int AppendErrorInfo(char* buffer, std::string message, DWORD extra, ErrorLookup lookup) {
    const DWORD le = GetLastError();
    const bool winHttp = HasLookup(lookup, ErrorLookup::WinHttp);
    // Only the last error is looked up here. The extra value is appended as bare hex with no
    // message.
    const std::string sys = le != 0 ? GetSystemErrorMessage(le, winHttp) : std::string();
    const std::string oleText = GetOleErrorText();

    std::string built = std::move(message);
    if (HasLookup(lookup, ErrorLookup::OleError) && !oleText.empty()) built += "\r\nOLE Error: " + oleText;
    if (le != 0) built += LastErrorPart("Ошибка LE № ", le, sys);
    if (extra != 0) built += Cp1251(" Доп. инфо: ") + HexCode(extra);

    // With no buffer, the built text is dropped and only the last error is returned.
    if (!buffer) return static_cast<int>(le);
    // Callers from other programs may hand a buffer without a NUL: the scan stops at its size.
    const std::size_t held = strnlen(buffer, kAppendBufferSize);
    // A buffer holding 4000 characters plus a 100-character text exceeds 4090. The overflow
    // message then replaces the whole contents from the start.
    if (held == kAppendBufferSize || held + built.size() > kAppendLimit) {
        const std::string overflow = Cp1251("Ошибка формирования строки с отладочной информацией.");
        std::memcpy(buffer, overflow.c_str(), overflow.size() + 1);
    } else {
        std::memcpy(buffer + held, built.c_str(), built.size() + 1);
    }
    return static_cast<int>(le);
}

std::string JoinErrorText(std::string first, ErrorJoin join, std::string_view second) {
    // JoinErrorText("", Colon, "x") gives "x", while "A" with ColonNewLine and "B" gives
    // "A:\r\nB".
    if (!first.empty()) {
        switch (join) {
        case ErrorJoin::Adjacent: break;
        case ErrorJoin::NewLine: first += "\r\n"; break;
        case ErrorJoin::Colon: first += ": "; break;
        case ErrorJoin::ColonNewLine: first += ":\r\n"; break;
        }
    }
    first += second;
    return first;
}

void AppendErrorText(std::string* err, ErrorJoin join, std::string_view sentence) {
    if (err) *err = JoinErrorText(std::move(*err), join, sentence);
}
