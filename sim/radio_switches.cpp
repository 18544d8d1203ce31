// The transmitter, RIT/XIT, lock, power and CW text: the radio's switches beyond tuning.
#include <algorithm>

#include "sim/radio.h"

namespace k2sim {
namespace {

constexpr int rit_limit_hz = 9999;
constexpr int rit_step_hz = 10;

std::optional<bool> parse_switch(std::string_view data) {
  if (data == "0") return false;
  if (data == "1") return true;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> radio::key_transmitter(std::string_view data) {
  if (!data.empty()) return std::nullopt;
  state_.transmitting = true;
  return std::string{};
}

// Back to receive also stops the keyer: the text it holds is dropped (chosen, as the radio's
// way to abort CW is not known), so a controller can stop a message it has sent.
std::optional<std::string> radio::unkey_transmitter(std::string_view data) {
  if (!data.empty()) return std::nullopt;
  state_.transmitting = false;
  state_.cw.clear();
  return std::string{};
}

std::optional<std::string> radio::set_rit(std::string_view data) {
  const auto on = parse_switch(data);
  if (!on) return std::nullopt;
  state_.rit_on = *on;
  return std::string{};
}

std::optional<std::string> radio::set_xit(std::string_view data) {
  const auto on = parse_switch(data);
  if (!on) return std::nullopt;
  state_.xit_on = *on;
  return std::string{};
}

std::optional<std::string> radio::rit_up(std::string_view data) {
  if (!data.empty()) return std::nullopt;
  state_.rit_offset_hz = std::min(state_.rit_offset_hz + rit_step_hz, rit_limit_hz);
  return std::string{};
}

std::optional<std::string> radio::rit_down(std::string_view data) {
  if (!data.empty()) return std::nullopt;
  state_.rit_offset_hz = std::max(state_.rit_offset_hz - rit_step_hz, -rit_limit_hz);
  return std::string{};
}

std::optional<std::string> radio::set_lock(std::string_view data) {
  const auto on = parse_switch(data);
  if (!on) return std::nullopt;
  state_.locked = *on;
  return std::string{};
}

// PS1 on a radio that answers is already on; PS0 switches it off.
std::optional<std::string> radio::set_power_status(std::string_view data) {
  const auto on = parse_switch(data);
  if (!on) return std::nullopt;
  if (!*on) front_panel_power_off();
  return std::string{};
}

std::optional<std::string> radio::set_preamp(std::string_view data) {
  const auto on = parse_switch(data);
  if (!on) return std::nullopt;
  state_.preamp = *on;
  return std::string{};
}

// "RA00" off, "RA01" on.
std::optional<std::string> radio::set_attenuator(std::string_view data) {
  if (data != "00" && data != "01") return std::nullopt;
  state_.attenuator = data == "01";
  return std::string{};
}

// A/B: the other VFO becomes the one in use, and the transmit VFO changes with it, so that a
// split stays a split the other way round (chosen: the notes give only the switch's number).
std::string radio::swap_vfos() {
  state_.receive_vfo ^= 1;
  state_.transmit_vfo ^= 1;
  return report(event::frequency);
}

// A=B: the VFO not in use takes the frequency of the one in use (chosen, as for A/B). VFO A
// taking VFO B's frequency may change band, as any frequency for VFO A does.
std::string radio::copy_vfo() {
  if (state_.receive_vfo == 0) return tune(1, state_.vfo_a_hz);
  return tune(0, state_.vfo_b_hz);
}

// "KY" then a space then up to a message of text; text that does not fit is refused whole, so a
// controller that checks KY0 first never loses any.
std::optional<std::string> radio::send_text(std::string_view data) {
  if (data.empty() || data.front() != ' ') return std::nullopt;
  const std::string_view text = data.substr(1);
  if (text.size() > keyer::message_length || !state_.cw.add(text)) return std::nullopt;
  return std::string{};
}

void radio::front_panel_power_off() {
  state_.powered = false;
  state_.transmitting = false;
  state_.cw.clear();
}

void radio::front_panel_power_on() {
  if (state_.powered) return;
  state_.powered = true;
  state_.report_mode = 0;
  state_.command_set = 0;
  framer_.reset();
}

void radio::hear_signal(int reading) {
  meter_.set(reading);
  state_.s_meter = std::clamp(reading, 0, 10);
}

void radio::let_time_pass(std::int64_t ns) {
  state_.cw.let_time_pass(ns, state_.keyer_wpm);
}

std::int64_t radio::next_change_ns() const {
  return state_.cw.next_change_ns(state_.keyer_wpm);
}

}  // namespace k2sim
