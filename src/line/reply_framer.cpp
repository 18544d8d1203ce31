/*
 * Splits a byte stream at semicolons, clearing each finished reply only when the next byte comes.
 */
#include "line/reply_framer.h"

namespace k2term {

bool reply_framer::take(unsigned char byte) {
  if (ended_) discard();
  if (byte == 0) return false;
  if (byte == ';') {
    ended_ = true;
    return true;
  }
  if (reply_.size() < max_reply) {
    reply_.push_back(static_cast<char>(byte));
  } else {
    // Byte 257 onward is dropped; the ";" still ends the reply.
    cut_ = true;
  }
  return false;
}

void reply_framer::discard() {
  reply_.clear();
  ended_ = false;
  cut_ = false;
}

}  // namespace k2term
