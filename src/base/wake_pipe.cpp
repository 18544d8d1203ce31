#include "base/wake_pipe.h"

#include <fcntl.h>

namespace k2term {

wake_pipe::wake_pipe() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_.reset(ends[0]);
    write_.reset(ends[1]);
  }
}

void wake_pipe::wake() const noexcept {
  if (write_) (void)!::write(write_.get(), "", 1);
}

void wake_pipe::drain() const noexcept {
  char bytes[256];
  while (read_ && ::read(read_.get(), bytes, sizeof bytes) > 0) {
  }
}

}  // namespace k2term
