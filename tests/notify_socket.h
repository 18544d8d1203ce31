// The service manager's end of the notification socket, as systemd holds it: an AF_UNIX
// datagram socket bound to a path, given to the program under test as NOTIFY_SOCKET. Every
// datagram is one notice ("READY=1\nSTATUS=Radio answering, no clients"), with the sender's
// process id taken from the credentials the kernel attaches.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace k2rig {

// One notice as the manager receives it.
struct notification {
  std::string text;
  pid_t sender = 0;

  // The notice's lines ("READY=1", "STATUS=...").
  std::vector<std::string> lines() const;
  // The value of NAME=value in it ("STATUS" gives the status line), or nothing.
  std::optional<std::string> value(std::string_view name) const;
  // Whether one of its lines is exactly `line`.
  bool has(std::string_view line) const;
};

class notify_socket {
 public:
  using deadline = std::chrono::steady_clock::time_point;

  // Binds a fresh path in a directory of its own under TMPDIR (or /tmp). Throws
  // std::system_error on failure.
  notify_socket();
  ~notify_socket();
  notify_socket(const notify_socket&) = delete;
  notify_socket& operator=(const notify_socket&) = delete;

  const std::string& path() const { return path_; }
  // "NOTIFY_SOCKET=<path>", for a process's environment.
  std::string environment() const { return "NOTIFY_SOCKET=" + path_; }

  // The next notice, or nothing at the deadline.
  std::optional<notification> next(deadline until);
  // Notices until one that `wanted` accepts, which is returned; the others read on the way
  // are appended to `passed` when given. Nothing at the deadline.
  std::optional<notification> next_that(const std::function<bool(const notification&)>& wanted,
                                        deadline until,
                                        std::vector<notification>* passed = nullptr);
  // Notices until one with the line `line` ("READY=1", "STATUS=Radio silent, no clients").
  std::optional<notification> next_with(std::string_view line, deadline until,
                                        std::vector<notification>* passed = nullptr);
  // Every notice waiting now, without waiting for more.
  std::vector<notification> read_available();

 private:
  std::optional<notification> receive(int timeout_ms);

  std::string directory_;
  std::string path_;
  k2term::unique_fd socket_;
};

}  // namespace k2rig
