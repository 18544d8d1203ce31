#include "base/radio_modes.h"

#include <array>

namespace k2term {

namespace {

// The library's own K2 driver names the RTTY modes as the data modes (PKTLSB, PKTUSB) that
// digital-mode programs ask for, so a program sees the radio through k2term as it does
// through that driver; RTTY and RTTYR, the names answered before, still set them.
constexpr std::array<radio_mode, 6> modes = {{
    {1, "LSB", "LSB", ""},
    {2, "USB", "USB", ""},
    {3, "CW", "CW", ""},
    {6, "RTTY", "PKTLSB", "RTTY"},
    {7, "CW Reverse", "CWR", ""},
    {9, "RTTY Reverse", "PKTUSB", "RTTYR"},
}};

}  // namespace

std::span<const radio_mode> radio_modes() {
  return modes;
}

std::optional<radio_mode> mode_of_digit(int digit) {
  for (const radio_mode& m : modes) {
    if (m.digit == digit) return m;
  }
  return std::nullopt;
}

std::optional<radio_mode> mode_named(std::string_view name) {
  for (const radio_mode& m : modes) {
    if (m.protocol_name == name || (!m.also_set_by.empty() && m.also_set_by == name)) return m;
  }
  return std::nullopt;
}

}  // namespace k2term
