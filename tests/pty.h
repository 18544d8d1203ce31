// Pseudo-terminal plumbing shared by the test rig and the benchmark: an owned descriptor and
// a fresh pty pair, opened the way both need them (non-blocking, never a controlling tty).
#pragma once

#include <string>

namespace k2rig {

// An owned file descriptor.
class fd {
 public:
  fd() = default;
  explicit fd(int f) : f_(f) {}
  fd(fd&& o) noexcept : f_(o.release()) {}
  fd& operator=(fd&& o) noexcept;
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() { reset(); }
  int get() const { return f_; }
  explicit operator bool() const { return f_ >= 0; }
  int release() {
    const int f = f_;
    f_ = -1;
    return f;
  }
  void reset(int f = -1);

 private:
  int f_ = -1;
};

// A new pty: our master end and the path of its slave. Throws std::system_error on failure.
struct pty_pair {
  fd master;
  std::string slave_path;
};
pty_pair open_pty();

// A pipe, both ends close-on-exec: read end first. Throws std::system_error on failure.
struct pipe_ends {
  fd read;
  fd write;
};
pipe_ends open_pipe();

// Opens a pty slave (or any device) read-write, non-blocking and without making it our
// controlling terminal. Throws std::system_error on failure.
fd open_slave(const std::string& path);

}  // namespace k2rig
