// The radio's end of the serial line: a pseudo-terminal whose slave the program under test opens
// as its device, and whose master the test reads and writes as the radio would.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pty.h"
#include "rig_wait.h"

namespace k2rig {

/// One character time on the K2's line, 4800 baud with 1 start, 8 data and 2 stop bits.
inline constexpr std::chrono::nanoseconds kCharTime4800_8N2{11'000'000'000LL / 4800};

/// The radio's end of the serial line: the master of a pty whose slave the controller opens.
class serial_line {
 public:
  serial_line();
  serial_line(const serial_line&) = delete;
  serial_line& operator=(const serial_line&) = delete;

  /// The device path to give the controller (/dev/pts/N).
  const std::string& path() const { return path_; }
  int master_fd() const { return master_.get(); }

  /// Bytes the controller wrote. On timeout these return what arrived so far, so a test compares
  /// the result with what it expected and the failure shows the difference.
  std::string read_exact(std::size_t n, deadline until);
  /// Up to and including the first `terminator`.
  std::string read_until(std::string_view terminator, deadline until);
  /// Everything read once `done` holds for it.
  std::string read_until(const std::function<bool(std::string_view)>& done, deadline until);
  /// Whatever has been written and not yet read, without waiting.
  std::string read_available();

  /// Bytes from the radio to the controller.
  void write(std::string_view bytes);
  /// One byte per gap, on absolute times, so the line's real character rate is kept over a reply.
  void write_paced(std::string_view bytes, std::chrono::nanoseconds gap = kCharTime4800_8N2);
  /// Bytes waiting in the controller's input queue (written by us, not yet read by anyone).
  std::size_t queued_for_controller() const;
  /// True once at least `n` bytes wait in the controller's input queue.
  bool wait_queued_for_controller(std::size_t n, deadline until) const;

  /// The radio goes away: both our ends close, so the controller sees POLLHUP / EIO.
  void hang_up();
  bool hung_up() const { return !master_; }

  /// Line settings as the controller left them, read on our own slave descriptor.
  termios settings() const;
  /// Whether the controller set exclusive mode (TIOCEXCL) on the line.
  bool exclusive() const;
  /// The radio stops taking bytes (as a line whose flow is stopped) and takes them again: done
  /// on our own slave descriptor, so the controller's writes find no room until resume_output().
  void stop_output();
  void resume_output();

  /// Makes (or atomically repoints) a symlink at this line, like a udev name for a USB adapter.
  void link_as(const std::string& link_path) const;

 private:
  bool fill(deadline until);  // one read into pending_; false on timeout

  fd master_;
  fd slave_;  // held so the master never hangs up merely because the controller has no fd open
  std::string path_;
  std::string pending_;
};

}  // namespace k2rig
