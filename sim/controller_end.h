#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "sim/unique_fd.h"

namespace k2sim {

/// The controller's end of the simulated line, opened and set up the way k2term opens a serial
/// port, for tests and benchmarks of the simulator. The time limits only keep a broken simulator
/// from hanging a test; nothing waits for them to pass.
class controller_end {
 public:
  /// Opens `device` non-blocking, raw at 4800 baud 8N2, locked (flock) and exclusive (TIOCEXCL).
  /// Throws std::system_error when it cannot.
  explicit controller_end(const std::string& device);
  /// Gives up the exclusive hold before closing, as a well-behaved controller does: the
  /// simulator keeps the slave open, so a hold left behind would lock out the next controller.
  ~controller_end();
  controller_end(const controller_end&) = delete;
  controller_end& operator=(const controller_end&) = delete;

  /// Writes all of `bytes`.
  void send(std::string_view bytes);
  /// Reads until `count` more ';' have arrived, the line hangs up or `limit` passes; returns what
  /// arrived.
  std::string read_replies(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// Reads until `count` bytes have arrived, the line hangs up or `limit` passes.
  std::string read_bytes(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// Waits until the line hangs up (POLLHUP, or a read of 0 or EIO); false if `limit` passes.
  bool wait_hangup(std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// The open descriptor.
  int fd() const { return fd_.get(); }

 private:
  template <typename Done>
  std::string read_until(Done done, std::chrono::milliseconds limit);

  unique_fd fd_;
  bool hung_up_ = false;
};

}  // namespace k2sim
