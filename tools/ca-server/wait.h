// Late and silent answers of the emulator's services: a wait that ends at once when the emulator stops,
// so that a stop never waits for an answer nobody reads any more.
#pragma once

namespace caemu {

// Sleeps for ms unless the emulator stops first.
void WaitUnlessStopped(int ms);
// Ends every wait at once, and every later one; the emulator calls it when it stops.
void StopWaiting();

}  // namespace caemu
