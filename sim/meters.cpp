#include "sim/meters.h"

namespace k2sim {

int bar_graph_reading(const radio_state& state) {
  if (!state.transmitting) return state.s_meter;
  // Rounded to the nearest dot, so any power at all above half a dot lights one.
  return (state.power * 10 + highest_power / 2) / highest_power;
}

int s_meter_reading(const radio_state& state) {
  return (bar_graph_reading(state) * 3 + 1) / 2;
}

}  // namespace k2sim
