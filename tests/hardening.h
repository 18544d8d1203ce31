// Helpers shared by the tests of the program's edges: the device it is given, the ways it
// ends, and standard descriptors that are closed, slow or gone.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "rig.h"

namespace k2rig {

/// What the program prints when it cannot use the device it was given.
inline constexpr std::string_view kOpenFailureStdout =
    "\nProgram Start\nUnable to open the serial port\nexit ...\n";
/// ESC x, the quit keys.
inline constexpr std::string_view kQuitKeys = "\x1bx";

/// A directory of the test's own under the test temp dir, removed with everything in it.
class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = testing::TempDir() + "k2term-edge-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  /// A path inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// The user that exclusive mode and file modes bind: the test's own when it is not root; when
/// it is, K2TEST_UNPRIVILEGED_UID / K2TEST_UNPRIVILEGED_GID, or 65534 (nobody).
inline std::optional<process_options::user> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;
  auto id = [](const char* name) -> unsigned {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 65534u;
  };
  return process_options::user{id("K2TEST_UNPRIVILEGED_UID"), id("K2TEST_UNPRIVILEGED_GID")};
}

/// What `u` runs for `path`: the file itself when there is no other user, else a copy in dir
/// that every user can read and run. A build tree may sit where only root can reach it (a
/// clone in a `mktemp -d` directory is mode 0700), and the user's program and the library it
/// preloads must still load.
inline std::string reachable_by(const std::optional<process_options::user>& u,
                                const std::string& path, const scratch_dir& dir) {
  if (!u) return path;
  const std::string copy = dir.file(std::filesystem::path(path).filename());
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  if (::chmod(dir.path().c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0)
    throw std::system_error(errno, std::generic_category(), "chmod " + copy);
  return copy;
}

/// Makes the line's device that user's, as a dialout group member's adapter is to its user.
inline void give_to(const serial_line& line, const std::optional<process_options::user>& u) {
  if (u && ::chown(line.path().c_str(), u->uid, u->gid) != 0)
    throw std::system_error(errno, std::generic_category(), "chown " + line.path());
}

/// A readable name for a signal number, usable in a test name: HUP, RTMIN_plus_3...
inline std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "RTMIN_plus_" + std::to_string(sig - SIGRTMIN);
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? abbrev : "signal_" + std::to_string(sig);
}

/// Every asynchronous signal whose default action ends a process, real-time ones included.
inline std::vector<int> ending_signals() {
  std::vector<int> all = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2,  SIGALRM,
                          SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) all.push_back(sig);
  return all;
}

/// The last line the program printed, or "" when it printed none.
inline std::string last_line(const k2term_process& k2) {
  const auto lines = k2.lines();
  return lines.empty() ? std::string() : lines.back();
}

/// The K2's line as the program must leave it: 4800 baud 8N2, raw, reads that never wait.
inline void expect_k2_line(const termios& t) {
  EXPECT_EQ(cfgetospeed(&t), B4800);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
  EXPECT_EQ(t.c_lflag, 0u) << "key mode or canonical input on the radio's line";
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

}  // namespace k2rig
