#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace k2sim {

/// One amateur band the K2 steps through with band up/down.
struct band {
  int meters;            ///< the band's usual name, e.g. 40 for 40 m
  std::int64_t low_hz;   ///< lower band edge
  std::int64_t high_hz;  ///< upper band edge
  std::int64_t home_hz;  ///< frequency recalled before the operator has used the band
};

/// How many bands band up/down steps through.
inline constexpr std::size_t band_count = 9;

/// The bands from 160 m up to 10 m, in band-up order.
const std::array<band, band_count>& bands();

/// Lowest frequency the simulated VFOs accept.
inline constexpr std::int64_t lowest_hz = 500'000;
/// Highest frequency the simulated VFOs accept.
inline constexpr std::int64_t highest_hz = 30'000'000;

/// Index into bands() of the band that owns `hz`: the highest band whose lower edge is at or below
/// it, so frequencies between bands belong to the band below and anything under 160 m to 160 m.
std::size_t band_index_for(std::int64_t hz);

}  // namespace k2sim
