// The one wait of the late and silent answers.
#include "wait.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace caemu {
namespace {

// Never destroyed: the detached stopper thread may still hold them while the process exits.
std::mutex& waitLock = *new std::mutex;
std::condition_variable& waitWake = *new std::condition_variable;
bool stopping = false;

}  // namespace

void WaitUnlessStopped(int ms) {
    std::unique_lock g(waitLock);
    waitWake.wait_for(g, std::chrono::milliseconds(ms), [] { return stopping; });
}

void StopWaiting() {
    {
        std::lock_guard g(waitLock);
        stopping = true;
    }
    waitWake.notify_all();
}

}  // namespace caemu
