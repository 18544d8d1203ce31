/*
 * Converts between text and numbers or upper case by plain ASCII arithmetic, with no locale and no
 * shared state.
 */
#include "sim/text.h"

namespace k2sim {

std::string to_upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::optional<std::int64_t> parse_digits(std::string_view text, std::size_t count) {
  if (text.size() != count || count == 0) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Fills from the right: 7 at width 3 gives "007", and 1234 at width 3 keeps only "234".
std::string zero_padded(std::int64_t value, std::size_t width) {
  std::string digits(width, '0');
  for (std::size_t i = width; i > 0 && value > 0; --i) {
    digits[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return digits;
}

}  // namespace k2sim
