// The benchmark's hold on a running k2term: a pseudo-terminal for the radio's line, another
// for the keyboard, and the program's standard output read straight off its pipe in the
// measuring thread, so that no hand-over between our own threads lands in a latency figure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty.h"

namespace k2bench {

// Nanoseconds on CLOCK_MONOTONIC.
std::int64_t now_ns();
// Sleeps until the CLOCK_MONOTONIC time at_ns.
void sleep_until_ns(std::int64_t at_ns);

// One character on the K2's line: 1 start, 8 data and 2 stop bits at 4800 baud, in ns.
inline constexpr double kCharNs = 11e9 / 4800;

using k2rig::fd;

// Writes all of bytes to a non-blocking descriptor, sleeping in poll while it is full.
// False when the descriptor fails or takes nothing before deadline_ns.
bool write_all(int f, std::string_view bytes, std::int64_t deadline_ns);

// The radio's end of a serial line: a pty master, with the slave held open so that the
// master never hangs up only because the controller has not opened it yet.
class radio_line {
 public:
  radio_line();
  const std::string& path() const { return path_; }
  int master() const { return master_.get(); }

  // Waits for bytes from the controller until text ends with `end`; returns what came
  // (empty on timeout or hang-up of the controller's side).
  std::string read_until(std::string_view end, std::int64_t deadline_ns);
  // Drops what the controller has written so far, without waiting.
  void drain();
  // The radio goes away: both of our ends close.
  void hang_up();

 private:
  fd master_;
  fd slave_;
  std::string path_;
  std::string pending_;
};

// Waits until the process pid itself listens on TCP port `port` (at any address), looking every
// millisecond so that a start-up's time keeps its precision; throws when the process ends,
// another program listens there, or deadline_ns passes. Nothing should connect before then: a
// client connecting to a port nobody listens on may be given that very port as its own and be
// connected to itself (Linux allows it), and then it talks to nobody.
void wait_until_serving(pid_t pid, int port, std::int64_t deadline_ns);

// Points link_path at target in one step, as udev does when an adapter comes back.
void link_atomically(const std::string& target, const std::string& link_path);

// The real k2term on the keyboard pty, its stdout and stderr on pipes.
class k2term_child {
 public:
  // options come before the device on the program's command line (e.g. "--listen=...").
  k2term_child(const std::string& program, const std::string& device,
               const std::vector<std::string>& options = {});
  ~k2term_child();  // SIGKILLs and reaps the program if it still runs
  k2term_child(const k2term_child&) = delete;
  k2term_child& operator=(const k2term_child&) = delete;

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_.get(); }

  // Writes bytes to the keyboard.
  bool keys(std::string_view bytes);
  // True once ICANON and ECHO are off on the keyboard.
  bool wait_key_mode(std::int64_t deadline_ns);

  // The next whole stdout line, without its newline; nullopt on timeout or end of output.
  std::optional<std::string> next_line(std::int64_t deadline_ns);
  // Reads lines until one equals `line`; returns how many other lines came before it, or
  // nullopt on timeout.
  std::optional<std::size_t> skip_to_line(std::string_view line, std::int64_t deadline_ns);

  // CPU time of every thread of the program so far, in ns (the scheduler's own account).
  std::int64_t cpu_ns() const;
  // Resident memory, VmRSS, in KiB.
  long rss_kib() const;

  // Waits for the program to end; returns the wait status, or nullopt at the deadline.
  std::optional<int> wait_exit(std::int64_t deadline_ns);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  fd kbd_master_;
  fd kbd_slave_;
  fd out_;
  fd err_;
  std::string pending_;  // stdout bytes read past the last whole line handed out
};

// Order statistics of a set of samples in ns.
struct spread {
  double median = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};
spread spread_of(std::vector<std::int64_t> samples);

}  // namespace k2bench
