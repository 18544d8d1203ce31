// How the rig waits: every waiting call takes an absolute deadline and returns as soon as the
// awaited event happens; the deadline only bounds a failing test.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace k2rig {

using clock = std::chrono::steady_clock;
using deadline = clock::time_point;

/// Failure guard for every wait: long enough for a loaded CI machine under a sanitizer.
inline constexpr std::chrono::seconds kPatience{10};

/// The deadline `d` from now.
inline deadline in(clock::duration d = kPatience) {
  return clock::now() + d;
}

/// True once `done` holds, false at the deadline. For an event that gives nothing to block
/// on (a count in /proc, a pty's queue, a state another thread sets): it looks every `step`.
inline bool eventually(const std::function<bool()>& done, deadline until = in(),
                       clock::duration step = std::chrono::milliseconds(2)) {
  for (;;) {
    if (done()) return true;
    if (clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace k2rig
