// The monotonic clock in nanoseconds, and a pause by it, for the waits of
// the reaping and the stop: neither allocates, so a stop may use them when
// memory is gone.
#pragma once

#include <ctime>

namespace tarnwick {

inline long long monotonic_nanos() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

inline void pause_nanos(long nanos) noexcept {
  const timespec pause{0, nanos};
  ::nanosleep(&pause, nullptr);
}

}  // namespace tarnwick
