#include "sim/bands.h"

namespace k2sim {

const std::array<band, band_count>& bands() {
  // Home frequencies are the usual QRP CW calling spots: where a K2 owner would start out.
  static const std::array<band, band_count> table{{
      {160, 1'800'000, 2'000'000, 1'810'000},
      {80, 3'500'000, 4'000'000, 3'560'000},
      {40, 7'000'000, 7'300'000, 7'040'000},
      {30, 10'100'000, 10'150'000, 10'116'000},
      {20, 14'000'000, 14'350'000, 14'060'000},
      {17, 18'068'000, 18'168'000, 18'086'000},
      {15, 21'000'000, 21'450'000, 21'060'000},
      {12, 24'890'000, 24'990'000, 24'906'000},
      {10, 28'000'000, 29'700'000, 28'060'000},
  }};
  return table;
}

std::size_t band_index_for(std::int64_t hz) {
  std::size_t index = 0;
  for (std::size_t i = 0; i < band_count; ++i) {
    if (bands()[i].low_hz <= hz) index = i;
  }
  return index;
}

}  // namespace k2sim
