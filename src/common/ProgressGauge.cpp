// The progress gauge: a position kept within its bounds, and the owner told of every change.
#include "common/ProgressGauge.h"

bool TProgressGauge::SetPosition(int value) {
    bool inside = value >= min && value <= max;
    position = value < min ? min : (value > max ? max : value);
    Notify();
    return inside;
}

bool TProgressGauge::SetMax(int value) {
    bool ok = true;
    if (value < min) {
        max = min;
        ok = false;
    } else {
        max = value;
    }
    if (value < position) {
        SetPosition(value);
        ok = false;
    }
    Notify();
    return ok;
}

void TProgressGauge::Notify() {
    if (onChange) onChange(this);
}

// A step past a bound stops at it, without overflowing the position.
bool TProgressGauge::StepBy(int step) {
    long long target = static_cast<long long>(position) + step;
    if (target > max || target < min) {
        SetPosition(target > max ? max : min);
        return false;
    }
    return SetPosition(static_cast<int>(target));
}
