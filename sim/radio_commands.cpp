// Parsing of the controller's commands; the state changes themselves live in radio.cpp.
#include <algorithm>
#include <array>
#include <utility>

#include "sim/radio.h"
#include "sim/replies.h"
#include "sim/text.h"

namespace k2sim {
namespace {

const std::string refused = "?;";

bool is_letter(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The K2 ignores the two top digits and the 1 Hz digit of a frequency it is given.
std::optional<std::int64_t> parse_frequency(std::string_view data) {
  if (!parse_digits(data, 11)) return std::nullopt;
  const std::int64_t hz = *parse_digits(data.substr(2, 8), 8) * 10;
  if (hz < lowest_hz || hz > highest_hz) return std::nullopt;
  return hz;
}

std::optional<int> parse_small(std::string_view data, std::size_t count, int low, int high) {
  const auto value = parse_digits(data, count);
  if (!value || *value < low || *value > high) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

std::string radio::execute(std::string_view command) {
  if (command.empty() || !state_.powered) return {};
  const std::string text = to_upper_ascii(command);
  // Words are a letter and a letter or digit: "K2" is one.
  if (text.size() < 2 || !is_letter(text[0]) || !(is_letter(text[1]) || is_digit(text[1]))) {
    return refused;
  }
  const std::string_view word = std::string_view(text).substr(0, 2);
  const std::string_view data = std::string_view(text).substr(2);
  if (data.empty()) {
    // The meter moves between readings only while it shows the received signal.
    if ((word == "BG" || word == "SM") && !state_.transmitting) state_.s_meter = meter_.step();
    if (auto reply = query_reply(word, state_)) return *std::move(reply);
  }
  const set_handler handler = handler_for(word);
  if (handler == nullptr) return refused;
  if (state_.transmitting && !accepted_while_busy(word)) return refused;
  return (this->*handler)(data).value_or(refused);
}

// The radio's list, and TX: keying a keyed transmitter changes nothing worth refusing.
bool radio::accepted_while_busy(std::string_view word) {
  static constexpr std::array<std::string_view, 8> always{"AI", "K2", "KS", "KY",
                                                          "PC", "RX", "SW", "TX"};
  for (auto name : always) {
    if (name == word) return true;
  }
  return false;
}

radio::set_handler radio::handler_for(std::string_view word) {
  static const std::array<std::pair<std::string_view, set_handler>, 27> table{{
      {"FA", &radio::set_vfo_a},       {"FB", &radio::set_vfo_b},
      {"FR", &radio::set_receive_vfo}, {"FT", &radio::set_transmit_vfo},
      {"MD", &radio::set_mode},        {"FW", &radio::set_filter},
      {"PC", &radio::set_power},       {"GT", &radio::set_agc},
      {"NB", &radio::set_blanker},     {"KS", &radio::set_keyer_speed},
      {"K2", &radio::set_command_set}, {"AI", &radio::set_report_mode},
      {"UP", &radio::step_up},         {"DN", &radio::step_down},
      {"SW", &radio::tap_switch},      {"RC", &radio::clear_rit},
      {"TX", &radio::key_transmitter}, {"RX", &radio::unkey_transmitter},
      {"RT", &radio::set_rit},         {"XT", &radio::set_xit},
      {"RU", &radio::rit_up},          {"RD", &radio::rit_down},
      {"LK", &radio::set_lock},        {"PS", &radio::set_power_status},
      {"KY", &radio::send_text},       {"PA", &radio::set_preamp},
      {"RA", &radio::set_attenuator},
  }};
  for (const auto& [name, handler] : table) {
    if (name == word) return handler;
  }
  return nullptr;
}

std::optional<std::string> radio::set_vfo_a(std::string_view data) {
  const auto hz = parse_frequency(data);
  if (!hz) return std::nullopt;
  return tune(0, *hz);
}

std::optional<std::string> radio::set_vfo_b(std::string_view data) {
  const auto hz = parse_frequency(data);
  if (!hz) return std::nullopt;
  return tune(1, *hz);
}

// Choosing the receive VFO ends split, so the transmit VFO follows it.
std::optional<std::string> radio::set_receive_vfo(std::string_view data) {
  const auto vfo = parse_small(data, 1, 0, 1);
  if (!vfo) return std::nullopt;
  state_.receive_vfo = *vfo;
  state_.transmit_vfo = *vfo;
  return report(event::frequency);
}

std::optional<std::string> radio::set_transmit_vfo(std::string_view data) {
  const auto vfo = parse_small(data, 1, 0, 1);
  if (!vfo) return std::nullopt;
  state_.transmit_vfo = *vfo;
  return report(event::frequency);
}

std::optional<std::string> radio::set_mode(std::string_view data) {
  const auto code = parse_small(data, 1, 0, 9);
  const auto mode = code ? mode_from_code(*code) : std::nullopt;
  if (!mode) return std::nullopt;
  return select_mode(*mode);
}

// "FWxxxxn": the bandwidth digits are ignored; n picks the crystal filter.
std::optional<std::string> radio::set_filter(std::string_view data) {
  if (!parse_digits(data, 5)) return std::nullopt;
  const auto filter = parse_small(data.substr(4), 1, 1, 4);
  if (!filter) return std::nullopt;
  return select_filter(*filter);
}

// Beyond the range is clamped rather than refused: controllers find the range that way.
std::optional<std::string> radio::set_power(std::string_view data) {
  const auto power = parse_digits(data, 3);
  if (!power) return std::nullopt;
  state_.power = static_cast<int>(std::min<std::int64_t>(*power, highest_power));
  return std::string{};
}

// "GT002" or "GT004"; the extended sets add a digit switching AGC off (0) or on (1).
std::optional<std::string> radio::set_agc(std::string_view data) {
  const bool with_switch = state_.extended() && data.size() == 4;
  if (data.size() != 3 && !with_switch) return std::nullopt;
  const auto agc = parse_small(data.substr(0, 3), 3, 2, 4);
  if (!agc || *agc == 3) return std::nullopt;
  const auto on = with_switch ? parse_small(data.substr(3), 1, 0, 1) : std::optional<int>{};
  if (with_switch && !on) return std::nullopt;
  state_.agc = *agc;
  if (on) state_.agc_on = *on == 1;
  return std::string{};
}

// Every SET steps to the next blanker mode, whatever digits it carries.
std::optional<std::string> radio::set_blanker(std::string_view data) {
  if (!parse_digits(data, 1) && !(state_.extended() && parse_digits(data, 2))) return std::nullopt;
  state_.blanker_mode = (state_.blanker_mode + 1) % 3;
  return std::string{};
}

std::optional<std::string> radio::set_keyer_speed(std::string_view data) {
  const auto wpm = parse_small(data, 3, 9, 50);
  if (!wpm) return std::nullopt;
  state_.keyer_wpm = *wpm;
  return std::string{};
}

std::optional<std::string> radio::set_command_set(std::string_view data) {
  const auto set = parse_small(data, 1, 0, 3);
  if (!set) return std::nullopt;
  state_.command_set = *set;
  return std::string{};
}

std::optional<std::string> radio::set_report_mode(std::string_view data) {
  const auto mode = parse_small(data, 1, 0, 3);
  if (!mode) return std::nullopt;
  state_.report_mode = *mode;
  return std::string{};
}

namespace {

// "UP;" is the basic 10 Hz step; "UPn;" picks 10 Hz, 20 Hz, 50 Hz or 1 kHz.
std::optional<std::int64_t> step_size(std::string_view data) {
  if (data.empty()) return 10;
  static constexpr std::array<std::int64_t, 4> steps{10, 20, 50, 1000};
  const auto choice = parse_small(data, 1, 1, 4);
  if (!choice) return std::nullopt;
  return steps[static_cast<std::size_t>(*choice - 1)];
}

}  // namespace

// UP and DN move the VFO in use, the receive VFO, as the knob does.
std::optional<std::string> radio::step_up(std::string_view data) {
  const auto step = step_size(data);
  if (!step) return std::nullopt;
  return tune(state_.receive_vfo, state_.receive_hz() + *step);
}

std::optional<std::string> radio::step_down(std::string_view data) {
  const auto step = step_size(data);
  if (!step) return std::nullopt;
  return tune(state_.receive_vfo, state_.receive_hz() - *step);
}

// The band switches and the two VFO switches are simulated; other switch taps are refused.
std::optional<std::string> radio::tap_switch(std::string_view data) {
  if (data == "01") return front_panel_band_up();
  if (data == "03") return front_panel_band_down();
  if (data == "09") return swap_vfos();
  if (data == "10") return copy_vfo();
  return std::nullopt;
}

std::optional<std::string> radio::clear_rit(std::string_view data) {
  if (!data.empty()) return std::nullopt;
  state_.rit_offset_hz = 0;
  return std::string{};
}

}  // namespace k2sim
