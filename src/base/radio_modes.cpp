#include "base/radio_modes.h"

#include <array>

namespace k2term {

namespace {

constexpr std::array<radio_mode, 6> modes = {{
    {1, "LSB", "LSB"},
    {2, "USB", "USB"},
    {3, "CW", "CW"},
    {6, "RTTY", "RTTY"},
    {7, "CW Reverse", "CWR"},
    {9, "RTTY Reverse", "RTTYR"},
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

}  // namespace k2term
