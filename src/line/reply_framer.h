// Gathering the radio's byte stream into replies.
#pragma once

#include <cstddef>
#include <string>

namespace k2term {

/// Gathers the radio's bytes into ";"-ended replies. It holds the bytes of a reply for as long
/// as the reply takes to arrive, so a slow line never splits one, and it keeps memory bounded
/// whatever the line sends.
class reply_framer {
 public:
  /// Longest reply text kept. Far above the longest real reply (IF, 37 characters) and
  /// enough for 150 data characters, so an overlong reply still yields its first 100.
  static constexpr std::size_t max_reply = 256;

  /// Takes one byte off the line. Returns true when the byte is the ";" that ends a reply;
  /// text() then holds the reply without its ";" until the next call. NUL bytes are line
  /// noise and are skipped without disturbing the reply being gathered.
  bool take(unsigned char byte);

  /// The reply ended by the last take() that returned true, cut at max_reply.
  const std::string& text() const { return reply_; }

  /// True when the reply in text() was longer than max_reply and lost its tail.
  bool was_cut() const { return cut_; }

  /// Forgets a partly gathered reply, for when the line it came from has gone.
  void discard();

 private:
  std::string reply_;
  bool ended_ = false;
  bool cut_ = false;
};

}  // namespace k2term
