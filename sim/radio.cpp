/*
 * Keeps the simulated radio's state and changes it from two sides: command bytes from the
 * controller and touches on the front panel. Tuning and the band, mode and filter selectors update
 * the state first and then return the text the current report mode sends unasked, or an empty
 * string. Front-panel actions do nothing while the power is off.
 */
#include "sim/radio.h"

#include <algorithm>

#include "sim/replies.h"

namespace k2sim {

radio::radio(std::uint64_t seed) : meter_(seed), operator_random_(seed) {
  for (std::size_t i = 0; i < band_count; ++i) {
    state_.memories[i] = {bands()[i].home_hz, bands()[i].home_hz};
  }
  // Worked out from VFO A's starting frequency, so the band and the VFO agree before the first
  // tuning.
  state_.band = band_index_for(state_.vfo_a_hz);
}

// One chunk may end several commands or none. Replies are joined in command order, and an
// unfinished command waits in the framer for the next call.
std::string radio::feed(std::string_view bytes) {
  std::string out;
  framer_.push(bytes, [&](std::string_view command) { out += execute(command); });
  return out;
}

// Reads the state as it is now, so callers must change it before reporting. Mode 0 is silent, mode
// 1 sends IF for all but filter changes, and other modes send the separate words.
std::string radio::report(event what) const {
  if (state_.report_mode == 0) return {};
  if (state_.report_mode == 1) {
    return what == event::filter ? std::string{} : if_reply(state_, what == event::band);
  }
  auto words = [this](std::initializer_list<std::string_view> list) {
    std::string out;
    for (auto word : list) out += query_reply(word, state_).value_or("");
    return out;
  };
  switch (what) {
    case event::frequency:
      return words({"FA", "FB", "FR", "FT"});
    case event::band:
      return if_reply(state_, true) + words({"FA", "FB", "FR", "FT", "PA", "RA", "GT", "FW", "NB"});
    case event::mode:
      return words({"MD"});
    case event::filter:
      return words({"FW"});
  }
  return {};
}

// Only VFO A decides the band, as on the radio: VFO B may sit anywhere for cross-band split.
std::string radio::tune(int vfo, std::int64_t hz) {
  hz = std::clamp(hz, lowest_hz, highest_hz);
  if (vfo == 1) {
    state_.vfo_b_hz = hz;
    return report(event::frequency);
  }
  const std::size_t band = band_index_for(hz);
  if (band == state_.band) {
    state_.vfo_a_hz = hz;
    return report(event::frequency);
  }
  // Both VFOs are saved under the old band before the band index moves, or they would land in the
  // wrong memory. VFO A then takes the requested frequency, not its remembered one, while VFO B is
  // recalled.
  state_.memories[state_.band] = {state_.vfo_a_hz, state_.vfo_b_hz};
  state_.band = band;
  state_.vfo_a_hz = hz;
  state_.vfo_b_hz = state_.memories[band].vfo_b_hz;
  return report(event::band);
}

// The index must be below band_count, as it is not checked here. Saving before loading means that
// choosing the current band again leaves both frequencies as they are.
std::string radio::select_band(std::size_t index) {
  state_.memories[state_.band] = {state_.vfo_a_hz, state_.vfo_b_hz};
  state_.band = index;
  state_.vfo_a_hz = state_.memories[index].vfo_a_hz;
  state_.vfo_b_hz = state_.memories[index].vfo_b_hz;
  return report(event::band);
}

std::string radio::select_mode(operating_mode mode) {
  state_.mode = mode;
  return report(event::mode);
}

std::string radio::select_filter(int filter) {
  state_.filter = std::clamp(filter, 1, 4);
  return report(event::filter);
}

std::string radio::turn_knob(std::int64_t hz) {
  if (!state_.powered) return {};
  // The lock holds only the knob; tune() itself does not look at it.
  if (state_.locked) return {};
  const std::int64_t from = state_.receive_hz();
  return tune(state_.receive_vfo, from + hz);
}

std::string radio::front_panel_band_up() {
  if (!state_.powered) return {};
  return select_band((state_.band + 1) % band_count);
}

std::string radio::front_panel_band_down() {
  if (!state_.powered) return {};
  // Adding band_count before taking 1 away keeps the unsigned index from wrapping: band 0 goes to
  // the last band.
  return select_band((state_.band + band_count - 1) % band_count);
}

std::string radio::front_panel_mode(operating_mode mode) {
  if (!state_.powered) return {};
  return select_mode(mode);
}

std::string radio::front_panel_filter(int filter) {
  if (!state_.powered) return {};
  return select_filter(filter);
}

// Turning the RIT knob is a front-panel event like any other; IF is the one word that
// carries the offset, so that is what every reporting mode sends (chosen).
std::string radio::front_panel_rit(int offset_hz) {
  if (!state_.powered) return {};
  state_.rit_offset_hz = std::clamp(offset_hz, -9999, 9999);
  state_.rit_on = true;
  return state_.report_mode == 0 ? std::string{} : if_reply(state_, false);
}

std::string radio::spin() {
  if (!state_.powered) return {};
  state_.s_meter = meter_.step();
  // Out of 100 rolls, 0-69 turn the knob, 70-79 go a band up, 80-84 a band down, 85-91 change the
  // mode and 92-99 the filter.
  const auto roll = operator_random_.between(0, 99);
  if (roll < 70) {
    std::int64_t step = operator_random_.between(-50, 50) * 10;
    const band& here = bands()[band_index_for(state_.receive_hz())];
    const std::int64_t target = state_.receive_hz() + step;
    // A step that would leave the band is turned round: 300 Hz up from 100 Hz below the top edge
    // becomes 300 Hz down. The band is looked up from the receive frequency because VFO B may lie
    // outside the selected one.
    if (target < here.low_hz || target > here.high_hz) step = -step;
    return turn_knob(step);
  }
  if (roll < 80) return front_panel_band_up();
  if (roll < 85) return front_panel_band_down();
  if (roll < 92) {
    static constexpr operating_mode modes[] = {
        operating_mode::lsb,  operating_mode::usb,        operating_mode::cw,
        operating_mode::rtty, operating_mode::cw_reverse, operating_mode::rtty_reverse};
    return select_mode(modes[operator_random_.between(0, 5)]);
  }
  return select_filter(static_cast<int>(operator_random_.between(1, 4)));
}

}  // namespace k2sim
