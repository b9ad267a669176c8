// Bounded waits on the monotonic clock, shared by the start-up access wait
// and the record lock wait.
#pragma once

#include <cstdint>
#include <ctime>

// Nanoseconds on the monotonic clock, immune to changes of the wall clock.
inline int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// True once `ms` whole milliseconds have passed since `startNs`. Compared in
// nanoseconds, so a wait never ends early by a rounded-off fraction.
inline bool WaitedAtLeast(int64_t startNs, int ms) {
  return MonotonicNs() - startNs >= int64_t(ms) * 1000000;
}
