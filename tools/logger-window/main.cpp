// The logger window: a window of class "LOGGER_CLASS" titled "Form_" that writes each WM_COPYDATA it
// receives as one line "dwData<TAB>text" (the UTF-16 text in UTF-8, CR and LF written as \r and \n),
// to stdout or to the file named by its argument, until SIGTERM or SIGINT.
// Usage: logger-window [FILE]
#include "kernel/internal.h"
#include "platform/kernel.h"
#include "platform/user.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex outputLock;
FILE* output = nullptr;

// The sender's text ends with its NUL; an odd last byte is no character.
std::string LineOf(const COPYDATASTRUCT& data) {
    std::size_t units = data.lpData ? data.cbData / 2 : 0;
    std::u16string text(units, u'\0');
    if (units) std::memcpy(text.data(), data.lpData, units * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    std::string line = std::to_string(data.dwData) + "\t";
    for (char c : platform::detail::Utf16ToUtf8(text)) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    return line + "\n";
}

LRESULT LoggerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_COPYDATA) return DefWindowProcA(window, message, wParam, lParam);
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!data) return FALSE;
    std::string line = LineOf(*data);
    std::lock_guard guard(outputLock);
    if (!output) return FALSE;
    std::fwrite(line.data(), 1, line.size(), output);
    std::fflush(output);
    return TRUE;
}

HWND CreateLoggerWindow() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = LoggerProc;
    wc.lpszClassName = "LOGGER_CLASS";
    if (!RegisterClassA(&wc)) return nullptr;
    return CreateWindowExA(0, "LOGGER_CLASS", "Form_", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: logger-window [FILE]\n");
        return 2;
    }
    output = argc == 2 ? std::fopen(argv[1], "a") : stdout;
    if (!output) {
        std::fprintf(stderr, "logger-window: cannot open %s\n", argv[1]);
        return 1;
    }
    // Blocked before the service thread starts, so only sigwait below sees them.
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    HWND window = CreateLoggerWindow();
    if (!window) {
        std::fprintf(stderr, "logger-window: cannot create the window, error %u\n", GetLastError());
        return 1;
    }
    int sig = 0;
    sigwait(&stops, &sig);
    DestroyWindow(window);
    std::lock_guard guard(outputLock);
    if (output != stdout) std::fclose(output);
    output = nullptr;
    return 0;
}
