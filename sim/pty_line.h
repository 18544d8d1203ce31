#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sim/unique_fd.h"

namespace k2sim {

/// The simulated serial line: a pseudo-terminal whose slave is the device the controller opens.
/// The simulator talks on the master. It keeps a slave descriptor of its own open so the master
/// never reads EIO while no controller is attached. Closing the line hangs up the controller.
class pty_line {
 public:
  /// Opens a new pseudo-terminal, raw at 4800 baud 8N2. Throws std::system_error on failure.
  pty_line();

  /// Path of the slave device, e.g. "/dev/pts/7".
  const std::string& slave_path() const { return slave_path_; }
  /// The master descriptor, non-blocking, for poll().
  int master_fd() const { return master_.get(); }

  /// Reads what the controller sent, up to `size` bytes; 0 when nothing is waiting.
  std::size_t read_some(char* buffer, std::size_t size);
  /// Writes as much of `bytes` as the line takes now; fewer when the controller's input is full.
  std::size_t write_some(std::string_view bytes);

 private:
  unique_fd master_;
  unique_fd slave_keeper_;
  std::string slave_path_;
};

}  // namespace k2sim
