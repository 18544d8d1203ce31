#include "net/rigctl_radio_terms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/radio_modes.h"

namespace k2term::rigctl {

namespace {

constexpr frequency_range receive = {500'000, 30'000'000};

// The amateur bands where the radio's transmitter works, as wide as any region has them.
constexpr frequency_range bands[] = {
    {1'800'000, 2'000'000},   {3'500'000, 4'000'000},   {7'000'000, 7'300'000},
    {10'100'000, 10'150'000}, {14'000'000, 14'350'000}, {18'068'000, 18'168'000},
    {21'000'000, 21'450'000}, {24'890'000, 24'990'000}, {28'000'000, 29'700'000},
};

// The library's mode bits: CW 0x2, USB 0x4, LSB 0x8, CWR 0x80, PKTLSB 0x400, PKTUSB 0x800.
// The six together are 0xc8e; SSB is 0xc, CW 0x82, the data modes 0xc00.
//
// The filter list gives each mode's usual widths, the first being the normal one; the
// radio's own four filters are whatever the operator fitted, and a mode set picks among
// those from the widths the radio reports. The preamplifier and the attenuator each have one
// step (preamp_db and attenuator_db). has_get_level is STRENGTH (0x40000000), RFPOWER
// (0x1000), KEYSPD (0x4000, the keyer's speed), PREAMP (0x1) and ATT (0x2); has_set_level all
// but STRENGTH; the library's client refuses a level that is not in them without asking. It
// sends CW text (send_morse) and stops it (stop_morse) whatever the block says.
//
// VFOs: the radio has two, and split transmits on the one it does not receive on. The
// library's client reads the other VFO's frequency (for split) without switching VFOs when
// frequency and mode are targetable (0x3), and then it must name the VFO in each request,
// which \chk_vfo answering 1 asks of it; switching would cancel split on this radio.
constexpr std::string_view state_block_head =
    "1\n"
    "2\n"
    "0\n"
    "500000.000000 30000000.000000 0xc8e -1 -1 0x3 0x1\n"
    "0 0 0 0 0 0 0\n";

constexpr std::string_view state_block_tail =
    "0 0 0 0 0 0 0\n"
    "0xc8e 10\n"
    "0 0\n"
    "0xc 2400\n"
    "0xc 2000\n"
    "0xc 1500\n"
    "0xc 700\n"
    "0x82 500\n"
    "0x82 1500\n"
    "0x82 250\n"
    "0x82 150\n"
    "0xc00 500\n"
    "0xc00 1500\n"
    "0xc00 250\n"
    "0 0\n"
    "9990\n"
    "9990\n"
    "0\n"
    "0\n"
    "14 \n"
    "10 \n"
    "0x0\n"
    "0x0\n"
    "0x40005003\n"
    "0x5003\n"
    "0x0\n"
    "0x0\n"
    "vfo_ops=0x0\n"
    "ptt_type=0x1\n"
    "targetable_vfo=0x3\n"
    "has_set_vfo=1\n"
    "has_get_vfo=1\n"
    "has_set_freq=1\n"
    "has_get_freq=1\n"
    "has_set_conf=0\n"
    "has_get_conf=0\n"
    "has_power2mW=0\n"
    "has_mW2power=0\n"
    "timeout=0\n"
    "rig_model=2\n"
    "done";

// The transmit ranges, one line a band: 1 W to 15 W on both VFOs.
std::string transmit_lines() {
  std::string lines;
  char line[96];
  for (const frequency_range& band : bands) {
    std::snprintf(line, sizeof line, "%lld.000000 %lld.000000 0xc8e 1000 15000 0x3 0x1\n",
                  static_cast<long long>(band.low), static_cast<long long>(band.high));
    lines += line;
  }
  return lines;
}

}  // namespace

std::string_view dump_state_text() {
  static const std::string block =
      std::string(state_block_head) + transmit_lines() + std::string(state_block_tail);
  return block;
}

frequency_range receive_range() {
  return receive;
}

std::span<const frequency_range> transmit_ranges() {
  return bands;
}

std::optional<std::string_view> mode_name(int radio_mode) {
  const auto mode = mode_of_digit(radio_mode);
  if (!mode) return std::nullopt;
  return mode->protocol_name;
}

std::optional<int> radio_mode(std::string_view name) {
  const auto mode = mode_named(name);
  if (!mode) return std::nullopt;
  return mode->digit;
}

std::optional<int> filter_for(int passband, const std::optional<int> (&widths)[4]) {
  if (passband < 0) return std::nullopt;
  if (passband == 0) return 1;
  std::optional<int> narrowest_fit;
  std::optional<int> widest;
  for (int n = 1; n <= 4; ++n) {
    const std::optional<int>& width = widths[n - 1];
    if (!width) continue;
    if (*width >= passband && (!narrowest_fit || *width < *widths[*narrowest_fit - 1])) {
      narrowest_fit = n;
    }
    if (!widest || *width > *widths[*widest - 1]) widest = n;
  }
  return narrowest_fit ? narrowest_fit : widest;
}

// The figures the library's own K2 driver gives for the same readings, so that a logger
// shows the same S meter through k2term as it would on the radio's line: 4 dB a step of the
// meter's 0 to 15, reading 13.5 at S9.
int s_meter_db(int reading) {
  return 4 * reading - 54;
}

// The radio's setting runs 000 to 150 (tenths of a watt on the low range); the library's
// level is a share of that whole range, as its K2 driver reads it.
constexpr int highest_power_setting = 150;

double rfpower_level(int setting) {
  return std::clamp(setting, 0, highest_power_setting) / double{highest_power_setting};
}

int power_setting(double level) {
  return static_cast<int>(std::lround(std::clamp(level, 0.0, 1.0) * highest_power_setting));
}

}  // namespace k2term::rigctl
