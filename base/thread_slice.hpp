// The scheduler's time slice of the calling thread: a hint that it runs briefly after each wake-up.
//
// Why: threads that hand a request on and go back to waiting (the file system's request intake
// and answer threads) spend most of their latency waiting for a processor after being woken on a
// busy machine. A short slice gives a woken thread an earlier deadline, so it runs sooner and
// yields sooner; an ordinary thread may ask for it without privileges. Kernels without per-thread
// slices refuse or ignore the hint, and the thread keeps the default.
#pragma once

#include <chrono>

namespace qoz::base {

// Asks for `slice` (the kernel accepts 100 µs to 100 ms) for the calling thread, keeping its
// scheduling class and nice value. False when the kernel refused.
bool request_thread_slice(std::chrono::microseconds slice);

}  // namespace qoz::base
