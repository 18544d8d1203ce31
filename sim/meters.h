#pragma once

#include "sim/radio_state.h"

namespace k2sim {

/// What the bar graph (BG) shows, 0-10 in dot mode: the received signal on receive, the power
/// output on transmit (ten dots at the highest PC setting).
int bar_graph_reading(const radio_state& state);

/// The SM reading, 0-15: the bar graph's reading on the S meter's finer scale.
int s_meter_reading(const radio_state& state);

}  // namespace k2sim
