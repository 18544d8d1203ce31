#pragma once

#include <optional>

namespace k2sim {

/// The K2's modes, numbered as the MD command numbers them.
enum class operating_mode { lsb = 1, usb = 2, cw = 3, rtty = 6, cw_reverse = 7, rtty_reverse = 9 };

/// The mode an MD digit names, or nothing for a digit the radio refuses.
std::optional<operating_mode> mode_from_code(int code);

/// The MD digit reported for a mode. With `rtty_as_ssb` (command sets K21 and K23) the RTTY modes
/// read as LSB and USB, the sidebands they are built on.
int mode_code(operating_mode mode, bool rtty_as_ssb);

/// Bandwidth in Hz of crystal filter 1 to 4 in a mode: each mode keeps its own filter settings.
int filter_bandwidth_hz(operating_mode mode, int filter);

}  // namespace k2sim
