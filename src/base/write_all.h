// Writing a whole buffer to a descriptor that may be non-blocking, interrupted or slow: the one
// loop the serial line, the console and the trace share, instead of one written at each call.
#pragma once

#include <cstddef>
#include <string_view>

namespace k2term {

/// What became of a write_all.
struct write_result {
  /// Bytes written, from the start of the text.
  std::size_t written = 0;
  /// 0 when every byte went; EAGAIN when the descriptor took nothing for the whole wait;
  /// EINTR when `interrupt` became readable; else the errno of the failed write or poll.
  int error = 0;
};

/// Writes all of text to fd. A short write, EINTR or EAGAIN waits (in poll) until fd takes
/// more, for at most wait_ms each time (-1: without limit, 0: not at all). interrupt, when not
/// -1, is a descriptor whose readability ends the wait early.
write_result write_all(int fd, std::string_view text, int wait_ms, int interrupt = -1);

}  // namespace k2term
