// Timers on QTimer, and the manual clock under which they fire only as a test moves time on.
#include "ui/internal.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <vector>

struct TimerClock {
    bool manual = false;
    ULONGLONG manualMs = 0;
    QElapsedTimer real;
    std::vector<TTimer*> timers;

    ULONGLONG Now() const { return manual ? manualMs : static_cast<ULONGLONG>(real.elapsed()); }

    // The enabled timer that falls due first, not later than until.
    TTimer* NextDue(ULONGLONG until) const {
        TTimer* next = nullptr;
        for (TTimer* timer : timers)
            if (timer->enabled_ && timer->interval_ > 0 && timer->due_ <= until && (!next || timer->due_ < next->due_))
                next = timer;
        return next;
    }

    void Switch(bool toManual) {
        if (manual == toManual) return;
        manualMs = static_cast<ULONGLONG>(real.elapsed());
        manual = toManual;
        for (TTimer* timer : timers) timer->Restart();
    }

    void Advance(DWORD ms) {
        if (!manual) return;
        ULONGLONG until = manualMs + ms;
        while (TTimer* timer = NextDue(until)) {
            manualMs = timer->due_;
            timer->due_ += timer->interval_;
            timer->Tick();
        }
        manualMs = until;
    }
};

namespace {

TimerClock& Clock() {
    static TimerClock clock = [] {
        TimerClock c;
        c.real.start();
        return c;
    }();
    return clock;
}

}  // namespace

namespace platform::ui {

void UseManualClock(bool manual) { Clock().Switch(manual); }

ULONGLONG ClockMs() { return Clock().Now(); }

void AdvanceClock(DWORD ms) { Clock().Advance(ms); }

namespace detail {
void TimerCreated(TTimer* timer) { Clock().timers.push_back(timer); }
void TimerDestroyed(TTimer* timer) {
    auto& timers = Clock().timers;
    timers.erase(std::remove(timers.begin(), timers.end(), timer), timers.end());
}
}  // namespace detail

}  // namespace platform::ui

TTimer::TTimer(TComponent* owner) : TComponent(owner), timer_(new QTimer) {
    QObject::connect(timer_, &QTimer::timeout, timer_, [this] { Tick(); });
    platform::ui::detail::TimerCreated(this);
    Restart();
}

TTimer::~TTimer() {
    platform::ui::detail::TimerDestroyed(this);
    delete timer_;
}

void TTimer::SetInterval(UINT ms) {
    interval_ = ms;
    Restart();
}

void TTimer::SetEnabled(bool enabled) {
    enabled_ = enabled;
    Restart();
}

// Enabling or a new interval starts the count afresh, as the class library's timer does.
void TTimer::Restart() {
    timer_->stop();
    due_ = platform::ui::ClockMs() + interval_;
    if (enabled_ && interval_ > 0 && !Clock().manual) timer_->start(static_cast<int>(interval_));
}

// The handler runs from a copy: it may destroy its own timer.
void TTimer::Tick() {
    TNotifyEvent handler = OnTimer;
    if (handler) platform::ui::detail::Guarded([&] { handler(this); });
}
