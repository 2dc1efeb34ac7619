// The debugger trace channel and the logger-window client with its backlog.
#include "common/DebugLog.h"

#include <string_view>

#include "common/Encoding.h"
#include "common/Registry.h"
#include "common/SafeVector.h"

namespace {

constexpr int kBacklogSize = 100;
constexpr const char* kLoggerKey = "Software\\Ulko\\Loggers";
// A logger window that does not answer must not stall the caller (normally the GUI thread).
constexpr UINT kSendTimeoutMs = 1000;

// Logging must not disturb the last error that the caller is about to report.
class LastErrorKeeper {
public:
    LastErrorKeeper() : saved(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(saved); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    DWORD saved;
};

SafeVector<UnicodeString>& Backlog() {
    static SafeVector<UnicodeString> backlog(kBacklogSize);
    return backlog;
}

// The unnamed default value under HKLM; HKCU only when HKLM gives none.
bool LoggerSwitchOn() {
    DWORD value = 0;
    if (RegGetDword(HKEY_LOCAL_MACHINE, kLoggerKey, "", &value, 0) != S_OK &&
        RegGetDword(HKEY_CURRENT_USER, kLoggerKey, "", &value, 0) != S_OK)
        return false;
    return value != 0;
}

bool SendLine(HWND window, const UnicodeString& line) {
    COPYDATASTRUCT data{};
    data.dwData = 1;
    data.cbData = static_cast<DWORD>((line.size() + 1) * sizeof(WCHAR));
    data.lpData = const_cast<WCHAR*>(line.c_str());
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                               kSendTimeoutMs, &result) != 0;
}

// The backlog first, oldest first, then the line. A line whose send timed out is not sent again, since
// the window may still take it late; the lines not yet tried wait in the backlog for the next call.
void SendToWindow(HWND window, UnicodeString line) {
    UnicodeString waiting;
    while (Backlog().TryPopFront(waiting)) {
        if (!SendLine(window, waiting)) {
            Backlog().Push(std::move(line));
            return;
        }
    }
    SendLine(window, line);
}

UnicodeString Decimal(DWORD value) {
    const std::string digits = std::to_string(value);
    return UnicodeString(digits.begin(), digits.end());
}

}  // namespace

void DebugLog(std::string text, bool, bool) {
    if (text.empty()) return;
    LastErrorKeeper keep;
    OutputDebugStringA(("UlkoLog: " + text).c_str());
}

void LoggerWrite(const UnicodeString& text) {
    LastErrorKeeper keep;
    UnicodeString line = u"[" + Decimal(GetCurrentThreadId()) + u"]\t" + text;
    OutputDebugStringW(line.c_str());
    if (!LoggerSwitchOn()) return;
    HWND window = FindWindowA("LOGGER_CLASS", "Form_");
    if (window)
        SendToWindow(window, std::move(line));
    else
        Backlog().Push(std::move(line));
}

void LoggerWriteA(std::string text) { LoggerWrite(StringToWString(text)); }

void LoggerWriteW(const WCHAR* text) {
    if (text) LoggerWrite(text);
}
