// Pseudo-terminal plumbing shared by the test rig and the benchmark: an owned descriptor and
// a fresh pty pair, opened the way both need them (non-blocking, never a controlling tty).
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace k2rig {

// An owned file descriptor: the program's own.
using fd = k2term::unique_fd;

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
