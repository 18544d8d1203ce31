/*
 * Converts between mode numbers and the enumeration and looks up filter widths by mode family. The
 * numbers have gaps (4, 5 and 8 name no mode), so a code is checked before it is cast.
 */
#include "sim/operating_mode.h"

#include <array>

namespace k2sim {

std::optional<operating_mode> mode_from_code(int code) {
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 9:
      return static_cast<operating_mode>(code);
    default:
      return std::nullopt;
  }
}

int mode_code(operating_mode mode, bool rtty_as_ssb) {
  // RTTY (6) is reported as 1 and reverse RTTY (9) as 2; other modes keep their own number.
  if (rtty_as_ssb && mode == operating_mode::rtty) return static_cast<int>(operating_mode::lsb);
  if (rtty_as_ssb && mode == operating_mode::rtty_reverse) {
    return static_cast<int>(operating_mode::usb);
  }
  return static_cast<int>(mode);
}

int filter_bandwidth_hz(operating_mode mode, int filter) {
  static constexpr std::array<int, 4> cw{2000, 1000, 400, 200};
  static constexpr std::array<int, 4> ssb{2700, 2300, 2100, 1800};
  static constexpr std::array<int, 4> rtty{1500, 1000, 500, 250};
  const auto& widths = (mode == operating_mode::lsb || mode == operating_mode::usb)         ? ssb
                       : (mode == operating_mode::cw || mode == operating_mode::cw_reverse) ? cw
                                                                                            : rtty;
  // Out-of-range filters take the nearest end, keeping the index within 0 to 3: filter 0 reads as
  // 1 and filter 7 as 4. Filter 2 in CW gives index 1, 1000 Hz.
  const int index = filter < 1 ? 0 : filter > 4 ? 3 : filter - 1;
  return widths[static_cast<std::size_t>(index)];
}

}  // namespace k2sim
