// A pipe that wakes a thread asleep in poll: the console's writer, the reply store's readers,
// the network port's loop. Both ends are non-blocking, so waking never blocks the waker.
#pragma once

#include <chrono>
#include <optional>

#include "base/unique_fd.h"

namespace k2term {

/// A self-pipe. wake() may be called from any thread, and from a signal handler.
class wake_pipe {
 public:
  /// Opens the pipe; valid() is false when the system refused (no descriptors left).
  wake_pipe();
  wake_pipe(const wake_pipe&) = delete;
  wake_pipe& operator=(const wake_pipe&) = delete;

  /// True when the pipe was opened.
  bool valid() const { return static_cast<bool>(read_); }
  /// The end to poll for POLLIN.
  int read_fd() const { return read_.get(); }
  /// Makes read_fd() readable. A full pipe is already awake, so nothing is lost.
  void wake() const noexcept;
  /// Empties the pipe, so the next poll sleeps until the next wake().
  void drain() const noexcept;

  /// Sleeps until wake(), until `also` (a non-blocking descriptor, -1 for none) is readable,
  /// or until `until` (none: no end), and empties whichever woke it. False when the system
  /// refuses to wait (anything but a signal).
  bool sleep(int also, std::optional<std::chrono::steady_clock::time_point> until) const;

 private:
  unique_fd read_;
  unique_fd write_;
};

}  // namespace k2term
