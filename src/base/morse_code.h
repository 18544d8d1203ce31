// The international Morse code of the characters the radio's keyer sends: one table for the
// program that hands it text and for the simulated radio that keys it.
#pragma once

#include <string_view>

namespace k2term {

/// The code of c (an upper-case letter, a digit, or one of . , ? / = + - ( ) @) as dots and
/// dashes, ".-" for A; empty for a character the keyer cannot send.
std::string_view morse_code(char c);

}  // namespace k2term
