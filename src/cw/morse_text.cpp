#include "cw/morse_text.h"

#include <array>
#include <utility>

#include "base/morse_code.h"

namespace k2term {
namespace {

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool line_end(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

bool sendable(char c) {
  return c == ' ' || !morse_code(c).empty();
}

int morse_units(char c) {
  if (c == ' ') return 4;
  const std::string_view code = morse_code(c);
  if (code.empty()) return 0;
  int units = 0;
  for (const char element : code) units += (element == '-' ? 3 : 1) + 1;
  return units + 2;
}

morse_text read_morse_text(std::string_view text, speed_marks marks) {
  morse_text out;
  int step = 0;  // from the marks read since the last character
  bool after_line_end = false;
  const auto change_speed_here = [&] {
    auto& changes = out.speed_changes;
    if (step == 0) return;
    if (changes.empty() || changes.back().at != out.characters.size()) {
      changes.push_back({out.characters.size(), 0});
    }
    changes.back().step += std::exchange(step, 0);
    if (changes.back().step == 0) changes.pop_back();
  };
  const auto put = [&](char c) {
    change_speed_here();
    out.characters += c;
  };
  for (const char raw : text) {
    if (line_end(raw)) {
      after_line_end = true;
      continue;
    }
    // A line end with more text after it parts two words.
    if (after_line_end && !out.characters.empty() && out.characters.back() != ' ') put(' ');
    after_line_end = false;
    if (marks == speed_marks::on && (raw == '+' || raw == '-')) {
      step += raw == '+' ? speed_mark_step : -speed_mark_step;
      continue;
    }
    const char c = raw == '*' ? '+' : upper(raw);
    if (sendable(c)) put(c);
  }
  // Marks after the last character change the speed of the text that follows.
  change_speed_here();
  out.ends_line = after_line_end;
  return out;
}

}  // namespace k2term
