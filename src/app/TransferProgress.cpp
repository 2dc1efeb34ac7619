// The transfer line and the time line of the main window.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "app/TransferProgress.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "common/Encoding.h"

namespace {

// The speed is computed over this many counted ticks; counting starts after the first seconds.
constexpr int kTicksPerSpeed = 20;
constexpr long long kWarmUpSeconds = 10;

std::string FixedTwo(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
    std::string out = text;
    // The workstation's decimal separator.
    for (char& c : out) {
        if (c == '.') c = ',';
    }
    return out;
}

// (max - position) / (speed * 1024) seconds, kept within int on a crawling transfer.
int SecondsLeft(int position, int max, float speed) {
    double left = (static_cast<double>(max) - position) / (static_cast<double>(speed) * 1024.0);
    if (!(left > 0)) return 0;
    return left >= INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

std::string SecondsToText(int seconds) {
    std::string ss = std::to_string(seconds % 60);
    if (ss.size() == 1) ss = "0" + ss;
    return std::to_string(seconds / 60) + Cp1251(" мин ") + ss + Cp1251(" сек");
}

void TTransferProgress::Restart(long long now) {
    start_ = now;
    accumulated_ = 0;
    previous_ = 0;
    countdown_ = 0;
    ticks_ = 0;
    lastSpeedTime_ = 0;
    speedText_.clear();
}

TTransferProgress::Tick TTransferProgress::OnTick(int position, int max, long long now) {
    Tick tick;
    // A position that falls back belongs to a new transfer that began between two ticks.
    if (position == 0 || position < previous_) {
        Restart(now);
        tick.idle = position == 0;
        if (tick.idle) return tick;
    }
    tick.sb1 = Cp1251("Загружено ") + std::to_string(position / 1024) + Cp1251(" из ") +
               std::to_string(max / 1024) + Cp1251(" кбайт ") + speedText_;
    long long elapsed = now - start_;
    if (elapsed <= kWarmUpSeconds) return tick;

    ++ticks_;
    accumulated_ += static_cast<float>(position - previous_);
    previous_ = position;
    std::string timeText;
    if (countdown_ < 1) {
        timeText = Cp1251(" расчет оставшегося времени...");
    } else {
        timeText = Cp1251(" осталось ") + SecondsToText(countdown_);
        --countdown_;
    }
    int elapsedSeconds = elapsed > INT_MAX ? INT_MAX : static_cast<int>(elapsed);
    tick.setSb2 = true;
    tick.sb2 = Cp1251("Прошло времени ") + SecondsToText(elapsedSeconds) + timeText;

    if (ticks_ > kTicksPerSpeed) {
        float kilobytes = accumulated_ / 1024;
        float speed = 0;
        if (lastSpeedTime_ != 0) {
            speed = lastSpeedTime_ != elapsed ? kilobytes / static_cast<float>(elapsed - lastSpeedTime_) : kilobytes;
        }
        if (speed == 0) {
            speedText_ = Cp1251(" скорость ... кбайт/c");
        } else {
            speedText_ = Cp1251(" скорость ") + FixedTwo(speed) + Cp1251(" кбайт/c");
            countdown_ = SecondsLeft(position, max, speed);
        }
        lastSpeedTime_ = elapsed;
        accumulated_ = 0;
        ticks_ = 0;
    }
    return tick;
}
