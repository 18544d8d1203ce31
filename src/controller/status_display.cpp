#include "controller/status_display.h"

#include <charconv>
#include <cstdio>

#include "base/radio_modes.h"

namespace k2term {

namespace {

// The bytes a formatted read skips: white space of the "C" locale.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a frequency report's Hz digits as kHz with two decimals: the digits from 10 MHz
// down to 10 Hz, with the point after the fifth. Anything but digits there would show a
// made-up figure, so such data read as nothing.
bool read_khz(const std::string& hz, double& khz) {
  if (hz.size() < 8) return false;
  const std::string cut = hz.substr(3, 5) + '.' + hz.substr(8, 2);
  for (std::size_t i = 0; i < cut.size(); ++i) {
    if (i != 5 && (cut[i] < '0' || cut[i] > '9')) return false;
  }
  return std::from_chars(cut.data(), cut.data() + cut.size(), khz).ec == std::errc();
}

std::string two_decimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string vfo_line(const std::string& report, const char* vfo, const char* role) {
  double khz = 0;
  if (!read_khz(report, khz)) return {};
  return two_decimals(khz) + " Khz. VFO " + vfo + ' ' + role + '\n';
}

std::string vfo_lines_locked(const reply_store& store) {
  if (store.FA.empty() || store.FB.empty()) return {};
  const auto a = [&](const char* role) { return vfo_line(store.FA, "A", role); };
  const auto b = [&](const char* role) { return vfo_line(store.FB, "B", role); };
  if (store.FR == store.FT) {
    if (store.FT == "0") return a("Receive and transmit");
    if (store.FT == "1") return b("Receive and transmit");
  } else if (store.FT == "0") {
    return a("Transmit ") + b("Receive ");
  } else if (store.FT == "1") {
    return a("Receive ") + b("Transmit ");
  }
  return {};
}

}  // namespace

// from_chars rather than a string stream: a stream costs tens of microseconds on every
// status line once the line's gaps have left the caches cold.
bool read_int(std::string_view text, int& value) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end && is_blank(*p)) ++p;
  if (p != end && *p == '+') {
    ++p;
    if (p != end && *p == '-') return false;
  }
  int number = 0;
  if (std::from_chars(p, end, number).ec != std::errc()) return false;
  value = number;
  return true;
}

std::string reply_lines_locked(const reply_store& store, std::string_view word) {
  int number = 0;
  if (word == "FW" && read_int(store.FW, number)) return std::to_string(number) + " Hz filter\n";
  if (word == "MD" && read_int(store.MD, number)) {
    const auto mode = mode_of_digit(number);
    return mode ? std::string(mode->screen_name) + '\n' : std::string();
  }
  if (word == "BG" && !store.BG.empty() && read_int(store.BG, number)) {
    return "S meter = " + std::to_string(number) + '\n';
  }
  if (word == "FT") return vfo_display_locked(store);
  return {};
}

std::string vfo_display_locked(const reply_store& store) {
  return vfo_lines_locked(store) + '\n';
}

}  // namespace k2term
