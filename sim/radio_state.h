#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/bands.h"
#include "sim/keyer.h"
#include "sim/operating_mode.h"

namespace k2sim {

/// What a band remembers for when the operator comes back to it.
struct band_memory {
  std::int64_t vfo_a_hz;  ///< VFO A when the band was left
  std::int64_t vfo_b_hz;  ///< VFO B when the band was left
};

/// The PC values the radio takes; a setting beyond them is clamped to the nearer one.
inline constexpr int lowest_power = 0;
/// See lowest_power.
inline constexpr int highest_power = 150;

/// Everything the simulated K2 knows, as plain data so replies can be formatted from it.
struct radio_state {
  std::int64_t vfo_a_hz = 7'040'000;  ///< VFO A in Hz
  std::int64_t vfo_b_hz = 7'040'000;  ///< VFO B in Hz
  int receive_vfo = 0;                ///< FR: 0 = A, 1 = B
  int transmit_vfo = 0;               ///< FT: 0 = A, 1 = B; differs from FR when split
  operating_mode mode = operating_mode::cw;
  int filter = 1;                                  ///< crystal filter 1-4
  std::size_t band = 2;                            ///< index into bands(); follows VFO A
  std::array<band_memory, band_count> memories{};  ///< per band, filled in by the radio
  int power = 50;             ///< PC value, kept within lowest_power to highest_power
  int report_mode = 0;        ///< AI: 0 nothing unsolicited, 1 IF, 2 and 3 every word
  int command_set = 0;        ///< K2: 0 basic, 2 extended, 1 and 3 the same with RTTY as SSB
  int agc = 4;                ///< GT: 2 fast, 4 slow
  bool agc_on = true;         ///< extended GT's extra digit
  int blanker_mode = 0;       ///< NB: 0 off, 1 and 2 the two blanker modes
  int blanker_threshold = 1;  ///< NB's threshold digit in the extended set
  int keyer_wpm = 20;         ///< KS, 9-50
  bool preamp = false;        ///< PA: the receive preamplifier is on
  bool attenuator = false;    ///< RA: the receive attenuator is on
  int rit_offset_hz = 0;      ///< RIT/XIT offset, cleared by RC
  bool rit_on = false;        ///< RIT switched on
  bool xit_on = false;        ///< XIT switched on
  int s_meter = 3;            ///< the received signal as BG reads it, 0-10
  bool powered = true;        ///< PS: switched on; a radio switched off answers nothing
  bool transmitting = false;  ///< keyed by TX, back to receive by RX
  bool locked = false;        ///< LK: the VFO knob is locked
  keyer cw;                   ///< KY text waiting and sent

  /// True in the extended command sets (K22, K23).
  bool extended() const { return command_set == 2 || command_set == 3; }
  /// True in the sets that report RTTY as LSB/USB (K21, K23).
  bool rtty_as_ssb() const { return command_set == 1 || command_set == 3; }
  /// Frequency of the receive VFO, the one the display and IF show.
  std::int64_t receive_hz() const { return receive_vfo == 0 ? vfo_a_hz : vfo_b_hz; }
};

}  // namespace k2sim
