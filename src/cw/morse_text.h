// Text for the radio's keyer: what a logger or a client asks to send, made into characters the
// keyer can send, with the logger's speed marks turned into speed changes at their place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/keyer_speeds.h"

namespace k2term {

/// WPM that each "+" speed mark adds and each "-" takes away.
inline constexpr int speed_mark_step = 2;

/// Text ready for the keyer.
struct morse_text {
  /// A change of speed just before characters[at]: step WPM faster (slower when negative).
  struct speed_change {
    std::size_t at = 0;
    int step = 0;
    bool operator==(const speed_change&) const = default;
  };

  /// Upper-case letters, digits, spaces and the punctuation the keyer sends; nothing else.
  std::string characters;
  /// In order of place, one per place (marks side by side are summed), none that adds to 0.
  std::vector<speed_change> speed_changes;
  /// The text ended its line (CR or LF): whatever comes next is another message.
  bool ends_line = false;

  bool operator==(const morse_text&) const = default;
};

/// What "+" and "-" mean in the text.
enum class speed_marks {
  on,   ///< speed marks, as in the keyer protocol loggers speak ("++5NN--")
  off,  ///< the characters themselves (AR and the hyphen)
};

/// Reads text for the keyer. Lower case is sent as upper case; "*" is AR, sent as "+"; a line
/// end (CR, LF or both) inside the text is a word space and at its end sets ends_line; every
/// other character Morse cannot send is dropped, so nothing but keyer text can come out of it
/// (no ";", no control or 8-bit byte).
morse_text read_morse_text(std::string_view text, speed_marks marks);

/// True for the characters the radio's keyer sends: A-Z, 0-9, space and . , ? / = + - ( ) @.
bool sendable(char c);

/// How long the keyer takes over c, in dot lengths, the gap after it included: a dot or dash
/// and the dot after it, three dots after the last element; a space completes the seven of a
/// word gap. 0 for a character that is not sendable.
int morse_units(char c);

}  // namespace k2term
