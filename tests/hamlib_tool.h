#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hamlib_test {

/// Where `name` is found on PATH, or nothing when it is not installed.
std::optional<std::string> find_on_path(std::string_view name);

/// The IPv4 loopback address with `port` (0: let the system choose).
sockaddr_in loopback(int port);

/// A loopback TCP port that was free a moment ago, for a server the test starts.
int free_loopback_port();

/// True once the process `pid` itself listens on the loopback `port`; false if it ends or
/// `limit` passes first. A port that was free a moment ago may since have been taken by another
/// test's server, and then only the owner of the listener tells whose it is.
bool wait_until_listening(pid_t pid, int port, std::chrono::milliseconds limit);

/// One of the rig-control library's programs, run as a user runs it from a shell: arguments,
/// standard input and output through pipes, standard error discarded. The time limits only keep
/// a hung program from hanging the test; nothing waits for them to pass.
class tool_process {
 public:
  /// Starts `argv[0]` (looked up on PATH) with the rest as its arguments.
  explicit tool_process(std::vector<std::string> argv);
  /// Ends the program if it still runs, and reaps it.
  ~tool_process();
  tool_process(const tool_process&) = delete;
  tool_process& operator=(const tool_process&) = delete;

  /// Reads output until the interactive prompt appears; the text before it, without the prompt.
  /// Empty with timed_out() set if `limit` passes or the program ends first.
  std::string until_prompt(std::chrono::milliseconds limit = std::chrono::seconds(90));
  /// Types `line` and a newline at the prompt and returns what the program printed for it.
  std::string command(std::string_view line);
  /// Closes standard input, reads the rest of the output and waits for the program to end.
  std::string finish(std::chrono::milliseconds limit = std::chrono::seconds(90));
  /// The exit status after finish(), 128 + signal for a signal, -1 while unknown.
  int status() const { return status_; }
  /// True when a read gave up at its limit.
  bool timed_out() const { return timed_out_; }
  /// Sends SIGTERM, as a user stopping a server would, and waits for the program to end.
  int terminate();
  pid_t pid() const { return pid_; }

 private:
  bool read_more(std::chrono::steady_clock::time_point until);
  int reap();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  int status_ = -1;
  bool timed_out_ = false;
};

}  // namespace hamlib_test
