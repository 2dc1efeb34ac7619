// The one office process of the program run and the UNO connection to it. Private to the com area.
#pragma once
#include <string>

#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>

#include "platform/types.h"

namespace platform::com::office {

namespace css = ::com::sun::star;

struct Connection {
    css::uno::Reference<css::uno::XComponentContext> context;
    css::uno::Reference<css::frame::XDesktop2> desktop;
    unsigned generation = 0;  // a new number for every office process started
    bool display = false;     // the office runs on the caller's display and can show windows
};

// office.call_ms, read at each call so that a change holds for the office already running.
long CallMs();

// Bounds one call on the office of the connection: when it has not returned within office.call_ms, the
// office's process group is killed, which fails the call at once; the next Connect starts a new office.
class CallGuard {
public:
    explicit CallGuard(const Connection& office) : CallGuard(office.generation, CallMs()) {}
    CallGuard(unsigned generation, long ms);
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    unsigned long id_;
};

// The running office, started on first use (a profile of its own, within office.start_ms): on the X display
// of DISPLAY when one answers there, showing no window until asked, else headless. An office that died
// since is noticed here and started again. Fails with a text saying why.
bool Connect(Connection* out, std::u16string* why);

// A call on the office failed: when its process is gone or no longer answers, it is ended and
// forgotten, so that the next Connect starts a new one.
void CheckAlive();

// Ends the office process (and what it started) now; the next Connect starts a new one. Runs by
// itself when the program ends.
void Shutdown();

// The running office's pipe (started if none runs), empty when it does not start.
std::string PipeName();

}  // namespace platform::com::office
