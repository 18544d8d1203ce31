// White space in text from outside: request lines, datagrams, keys and the radio's reports.
// Every reader of such text skips the same bytes, those the "C" locale's formatted reads skip.
#pragma once

#include <string_view>

namespace k2term {

/// True for a space, a tab, a line feed, a vertical tab, a form feed or a carriage return.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// True for text of white space only, or none.
constexpr bool is_blank(std::string_view text) {
  for (const char c : text) {
    if (!is_blank(c)) return false;
  }
  return true;
}

/// text without the white space at either end.
constexpr std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace k2term
