// What the main window's one-second timer shows while a download runs: the received and total
// kilobytes, the speed and the time left. Kept apart from the widgets so that its arithmetic can be
// driven tick by tick.
#pragma once

#include <string>

// m + " мин " + ss + " сек", with ss two digits: 125 gives "2 мин 05 сек". Code page 1251.
std::string SecondsToText(int seconds);

class TTransferProgress {
public:
    // What one tick changes. sb2 is set only when setSb2 is true.
    struct Tick {
        bool idle = false;  // no transfer: hide the progress panel
        std::string sb1;
        bool setSb2 = false;
        std::string sb2;
    };

    // position and max are the progress bar's, in bytes; now is in whole seconds.
    Tick OnTick(int position, int max, long long now);

private:
    void Restart(long long now);

    long long start_ = 0;  // the last tick without a transfer
    float accumulated_ = 0;  // bytes since the last speed computation
    int previous_ = 0;
    int countdown_ = 0;
    int ticks_ = 0;
    long long lastSpeedTime_ = 0;
    std::string speedText_;
};
