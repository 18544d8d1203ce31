/*
 * Looks a character up by a linear scan of one compile-time table, so a call allocates nothing and
 * shares no changing state.
 */
#include "base/morse_code.h"

#include <array>
#include <utility>

namespace k2term {

namespace {

// The international code of each character, as dots and dashes.
constexpr std::array<std::pair<char, std::string_view>, 46> codes{{
    {'A', ".-"},     {'B', "-..."},   {'C', "-.-."},   {'D', "-.."},    {'E', "."},
    {'F', "..-."},   {'G', "--."},    {'H', "...."},   {'I', ".."},     {'J', ".---"},
    {'K', "-.-"},    {'L', ".-.."},   {'M', "--"},     {'N', "-."},     {'O', "---"},
    {'P', ".--."},   {'Q', "--.-"},   {'R', ".-."},    {'S', "..."},    {'T', "-"},
    {'U', "..-"},    {'V', "...-"},   {'W', ".--"},    {'X', "-..-"},   {'Y', "-.--"},
    {'Z', "--.."},   {'0', "-----"},  {'1', ".----"},  {'2', "..---"},  {'3', "...--"},
    {'4', "....-"},  {'5', "....."},  {'6', "-...."},  {'7', "--..."},  {'8', "---.."},
    {'9', "----."},  {'.', ".-.-.-"}, {',', "--..--"}, {'?', "..--.."}, {'/', "-..-."},
    {'=', "-...-"},  {'+', ".-.-."},  {'-', "-....-"}, {'(', "-.--."},  {')', "-.--.-"},
    {'@', ".--.-."},
}};

}  // namespace

// The view returned points at a string literal, so it stays valid for the whole run.
std::string_view morse_code(char c) {
  for (const auto& [letter, code] : codes) {
    // The match is exact: 'A' gives ".-", but 'a' finds nothing.
    if (letter == c) return code;
  }
  // No entry in the table has an empty code, so empty can only mean not found.
  return {};
}

}  // namespace k2term
