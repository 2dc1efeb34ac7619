// MessageBoxA: every prompt passes through the handler that the GUI or a test installs.
#include "platform/user.h"
#include "kit/kit.h"

#include <memory>
#include <mutex>

namespace platform {
namespace {

std::mutex handlerLock;
std::shared_ptr<const MessageBoxHandler> handler;

std::shared_ptr<const MessageBoxHandler> CurrentHandler() {
    std::lock_guard guard(handlerLock);
    return handler;
}

// The answer of a box that nobody sees: the button that gives up, where there is one.
int UnattendedAnswer(UINT buttons) {
    switch (buttons) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL:
    case MB_CANCELTRYCONTINUE: return IDCANCEL;
    case MB_YESNO: return IDNO;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    default: return IDOK;
    }
}

}  // namespace

void SetMessageBoxHandler(MessageBoxHandler newHandler) {
    std::lock_guard guard(handlerLock);
    if (newHandler)
        handler = std::make_shared<const MessageBoxHandler>(std::move(newHandler));
    else
        handler.reset();
}

}  // namespace platform

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    UINT buttons = type & MB_TYPEMASK;
    if (buttons > MB_CANCELTRYCONTINUE) {
        SetLastError(ERROR_INVALID_MSGBOX_STYLE);
        return 0;
    }
    std::string shownCaption = caption ? caption : "Error";
    auto current = platform::CurrentHandler();
    if (current && *current) return (*current)(owner, text ? text : "", shownCaption, type);
    int answer = platform::UnattendedAnswer(buttons);
    OutputDebugStringA(("MessageBoxA: no handler for \"" + shownCaption + "\", answered " + std::to_string(answer)).c_str());
    return answer;
}
