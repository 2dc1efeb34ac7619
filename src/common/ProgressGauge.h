// The progress gauge that long operations (downloads, archive extraction) move: the model of a
// progress bar, which the window that owns the bar draws from its change callback.
#pragma once

// A gauge that the caller creates and owns; an operation only keeps a pointer to it for its length.
struct TProgressGauge {
    int position = 0;
    int min = 0;
    int max = 100;
    // Called after every change; the GUI repaints its bar and lets its message queue run here.
    void (*onChange)(TProgressGauge* gauge) = nullptr;
    void* context = nullptr;  // for onChange

    bool SetPosition(int value);
    bool SetMax(int value);
    void Notify();
    bool StepBy(int step);
};
