// The radio's modes: the digit its MD command and reply use, the name the status line shows, and
// the name the rig-control library gives it. One table for the screen, the keys and the port.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace k2term {

/// One of the radio's modes.
struct radio_mode {
  int digit;                       ///< as in MD3;
  std::string_view screen_name;    ///< the status line: "CW Reverse"
  std::string_view protocol_name;  ///< the rig-control library's name: "CWR"
};

/// Every mode the radio has, in the order of their digits.
std::span<const radio_mode> radio_modes();

/// The mode of an MD digit, or nullopt for a digit that is no mode (0, 4, 5, 8).
std::optional<radio_mode> mode_of_digit(int digit);

}  // namespace k2term
