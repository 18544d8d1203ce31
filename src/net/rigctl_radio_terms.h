// The K2 transceiver in the rig-control library's terms: the state block that describes it
// to the library's clients, the ranges it tunes and transmits in, its modes by the library's
// names, how a passband picks one of its filters, and the scales of its meter and power.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace k2term::rigctl {

/// The state block \dump_state answers: a K2 transceiver's ranges, modes, filters and levels.
std::string_view dump_state_text();

/// A range of frequencies in Hz, both ends included.
struct frequency_range {
  std::int64_t low;
  std::int64_t high;
};

/// Where the radio receives (and so where a VFO can be tuned), as the state block says.
frequency_range receive_range();

/// The amateur bands the radio transmits in, as the state block says.
std::span<const frequency_range> transmit_ranges();

/// The library's name of a radio mode digit, or nullopt for a digit that is not a mode.
std::optional<std::string_view> mode_name(int radio_mode);

/// The radio mode digit of a library mode name, or nullopt when the K2 has no such mode.
std::optional<int> radio_mode(std::string_view name);

/// The filter (1 to 4) a mode set with this passband selects, from the widths the radio
/// has reported (widths[n - 1] is filter n): -1 keeps the filter (nullopt); 0 is filter 1,
/// the radio's normal filter for each mode; a width picks the narrowest reported filter at
/// least that wide, else the widest reported one. With no width reported, a width keeps the
/// filter: the mode still changes, and no filter is chosen blind.
std::optional<int> filter_for(int passband, const std::optional<int> (&widths)[4]);

/// The S meter reading of the radio's SM reply in dB relative to S9, as the library's
/// clients show it.
int s_meter_db(int reading);

/// The power setting of the radio's PC reply as the library's RFPOWER level, 0 to 1.
double rfpower_level(int setting);

/// The radio's power setting for an RFPOWER level from 0 to 1.
int power_setting(double level);

/// The gain of the radio's preamplifier (PA) in dB, the one step the state block advertises
/// and PREAMP reads while it is on, as the library's own driver for the radio has it.
inline constexpr int preamp_db = 14;

/// The loss of the radio's attenuator (RA) in dB, as preamp_db.
inline constexpr int attenuator_db = 10;

/// Largest RIT or XIT offset in Hz, as the state block says.
inline constexpr int max_offset_hz = 9990;

}  // namespace k2term::rigctl
