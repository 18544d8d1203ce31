// What both fuzz targets need to tell a broken invariant from a merely odd input: a check
// that stops the run loudly, and recognisers for every line the program may print.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// libFuzzer only reports a crash, so a broken invariant has to become one. The message says
// which check it was, because the stack alone points at the harness, not at the culprit.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      __builtin_trap();                                                                 \
    }                                                                                   \
  } while (0)

namespace fuzz {

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes "-?\d+" from the front of text.
inline bool take_integer(std::string_view& text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t first_digit = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == first_digit) return false;
  text.remove_prefix(i);
  return true;
}

inline bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

inline bool is_mode_line(std::string_view line) {
  for (const char* name : {"LSB", "USB", "CW", "RTTY", "CW Reverse", "RTTY Reverse"}) {
    if (line == name) return true;
  }
  return false;
}

inline bool is_filter_line(std::string_view line) {
  return take_integer(line) && line == " Hz filter";
}

inline bool is_meter_line(std::string_view line) {
  return take_prefix(line, "S meter = ") && take_integer(line) && line.empty();
}

// "\d+\.\d\d Khz\. VFO [AB] (Receive and transmit|Transmit |Receive )". The trailing
// spaces of the split roles are part of what the program prints, so they are checked too.
inline bool is_frequency_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_digit(line[i])) ++i;
  if (i == 0) return false;
  line.remove_prefix(i);
  if (line.size() < 3 || line[0] != '.' || !is_digit(line[1]) || !is_digit(line[2])) return false;
  line.remove_prefix(3);
  if (!take_prefix(line, " Khz. VFO ")) return false;
  if (line.empty() || (line[0] != 'A' && line[0] != 'B')) return false;
  line.remove_prefix(1);
  return line == " Receive and transmit" || line == " Transmit " || line == " Receive ";
}

inline char frequency_line_vfo(std::string_view line) {
  return line[line.find(" VFO ") + 5];
}

// Splits captured output into its lines. A tail without its newline is a torn line, which
// is a failure in its own right, so it is refused here rather than handed back.
inline std::vector<std::string> whole_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    FUZZ_CHECK(end != std::string::npos);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Checks that lines is one frequency display: at most one line for each VFO, A before B,
// exactly one of them transmitting when both are shown, and the closing empty line.
inline void check_display(const std::vector<std::string>& lines) {
  FUZZ_CHECK(!lines.empty() && lines.size() <= 3);
  FUZZ_CHECK(lines.back().empty());
  const std::size_t shown = lines.size() - 1;
  for (std::size_t i = 0; i < shown; ++i) FUZZ_CHECK(is_frequency_line(lines[i]));
  if (shown == 2) {
    FUZZ_CHECK(frequency_line_vfo(lines[0]) == 'A' && frequency_line_vfo(lines[1]) == 'B');
    const bool a_sends = lines[0].ends_with(" Transmit ");
    const bool b_sends = lines[1].ends_with(" Transmit ");
    FUZZ_CHECK(a_sends != b_sends);
    FUZZ_CHECK(lines[0].ends_with(a_sends ? " Transmit " : " Receive "));
    FUZZ_CHECK(lines[1].ends_with(b_sends ? " Transmit " : " Receive "));
  }
}

// Hands out what was written to the stream since the last call, emptying it so a long
// input does not copy its whole history at every step.
class output_tap {
 public:
  std::ostringstream stream;

  std::string fresh() {
    std::string text = stream.str();
    stream.str({});
    return text;
  }
};

}  // namespace fuzz
