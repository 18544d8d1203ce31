// What the network port needs of the program's one sender of CW text: a client's Morse goes
// the way the keyer port's does, through the radio's keyer, and the port does not build on
// the keyer's code.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace k2term {

/// The sender of KY text, as the network port's sessions use it. Every call returns at once.
class morse_link {
 public:
  virtual ~morse_link() = default;

  /// What became of a text given to send_text.
  struct queued {
    /// Characters of it the keyer can send; 0 for a text with none.
    std::size_t characters = 0;
    /// Of those, how many will not be sent: more than the sender keeps was waiting.
    std::size_t dropped = 0;
  };

  /// Queues text as a client sent it ("+" and "-" are Morse characters in it) behind what
  /// waits; from names the client on the operator's status line.
  virtual queued send_text(std::string_view text, std::string_view from) = 0;
  /// Drops what has not gone to the radio, and stops what it may still be keying of it.
  virtual void stop_text() = 0;
  /// Sets the keyer's speed in words per minute.
  virtual void set_speed(int wpm) = 0;
  /// The speed the radio keys at (a speed just set included), as far as known.
  virtual std::optional<int> speed() = 0;
};

}  // namespace k2term
