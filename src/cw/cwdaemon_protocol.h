// The keyer protocol contest loggers speak over UDP (cwdaemon's): each datagram is either text
// to send as Morse or an escaped request, ESC (0x1B) then a letter or digit and its value.
// Pure: a datagram in, what it asks for out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cw/morse_text.h"

namespace k2term {

/// The protocol's UDP port, where loggers look for a keyer unless told otherwise.
inline constexpr std::uint16_t default_keyer_port = 6789;

/// What one datagram asks of the keyer.
struct cwdaemon_request {
  enum class kind {
    text,     ///< send `text` ("+" and "-" in it are speed marks)
    speed,    ///< ESC 2: set the speed to `wpm`, already within the radio's range
    abort,    ///< ESC 4: drop what has not been sent and stop what is being sent
    reset,    ///< ESC 0: back to the speed at start
    reply,    ///< ESC h: answer "h" + `reply` + CR LF once the next datagram's text has gone out
    ignored,  ///< a request that does not apply to this radio (tone, volume, device, PTT,
              ///< tune, word mode, exit, ...), an unknown one, or one with a malformed value
  };

  kind what = kind::ignored;
  morse_text text;
  int wpm = 0;
  std::string reply;
  /// The letter or digit after ESC; 0 for text.
  char letter = 0;
};

/// Most bytes of an ESC h text echoed back; the rest is dropped.
inline constexpr std::size_t max_reply_text = 256;

/// Reads one datagram. Never fails: whatever it cannot read is an ignored request or text
/// with nothing sendable in it.
cwdaemon_request read_cwdaemon_datagram(std::string_view datagram);

}  // namespace k2term
