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
  std::string_view protocol_name;  ///< the rig-control library's name, as answered: "CWR"
  std::string_view also_set_by;    ///< another name a client may set it by, or empty
};

/// Every mode the radio has, in the order of their digits.
std::span<const radio_mode> radio_modes();

/// The mode of an MD digit, or nullopt for a digit that is no mode (0, 4, 5, 8).
std::optional<radio_mode> mode_of_digit(int digit);

/// The mode a rig-control client names in a set, by either of its names ("PKTLSB" or
/// "RTTY"), or nullopt for a mode the radio does not have.
std::optional<radio_mode> mode_named(std::string_view name);

}  // namespace k2term
