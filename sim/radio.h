#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/command_framer.h"
#include "sim/operating_mode.h"
#include "sim/radio_state.h"
#include "sim/random_source.h"
#include "sim/s_meter.h"

namespace k2sim {

/// The simulated K2's command language and front panel, with no I/O: bytes from the controller go
/// in, the bytes the radio sends back come out. The same seed and input give the same output.
///
/// Reporting follows the AI setting: AI0 sends nothing unasked; AI1 sends IF on a frequency,
/// band or mode event; AI2 and AI3 send FA FB FR FT for a frequency event (the A/B and A=B
/// switches among them), IF FA FB FR FT PA RA GT FW NB for a band change, MD for a mode event
/// and FW for a filter event. Every accepted SET of those
/// words is an event, whether or not the value changed, as when a front-panel key is pressed.
///
/// While transmitting (after TX) the radio is busy: SETs other than AI, K2, KS, KY, PC, RX and SW
/// are refused. Switched off (PS0) it answers nothing and its front panel does nothing until
/// front_panel_power_on().
class radio {
 public:
  /// A freshly powered-on radio on 40 m CW; `seed` fixes its S meter and simulated operator.
  explicit radio(std::uint64_t seed = 1);

  /// Takes bytes the controller sent and returns all the radio sends back for them, in order.
  std::string feed(std::string_view bytes);

  /// Carries out one command, given without its ';', and returns the reply and reports. An empty
  /// command (a lone ';') gets nothing; an unknown or malformed one gets "?;".
  std::string execute(std::string_view command);

  /// The operator turns the tuning knob by `hz` on the receive VFO, unless the VFO is locked (LK1);
  /// returns the reports.
  std::string turn_knob(std::int64_t hz);
  /// The operator taps BAND+; after 10 m comes 160 m again. Returns the reports.
  std::string front_panel_band_up();
  /// The operator taps BAND-; below 160 m comes 10 m. Returns the reports.
  std::string front_panel_band_down();
  /// The operator selects a mode; returns the reports.
  std::string front_panel_mode(operating_mode mode);
  /// The operator selects crystal filter 1-4 (others are clamped); returns the reports.
  std::string front_panel_filter(int filter);
  /// The operator sets a RIT offset (clamped to +-9999 Hz) and switches RIT on; returns the
  /// report, an IF in AI1 to AI3 (the word that carries the offset).
  std::string front_panel_rit(int offset_hz);
  /// The operator switches the radio on: it answers again, with reporting back at AI0 and the
  /// command set at K20 as after every power-on; frequencies and settings are kept.
  void front_panel_power_on();
  /// The operator switches the radio off, as PS0 does: it stops transmitting and sending CW and
  /// answers nothing until switched on again.
  void front_panel_power_off();
  /// The received signal changes to `reading` on the bar graph's 0-10 scale; it wanders on from
  /// there with the next meter query.
  void hear_signal(int reading);
  /// One seeded random touch of the operator: mostly tuning, sometimes a band, mode or filter
  /// change. Tuning stays inside the band. Returns the reports.
  std::string spin();

  /// Lets `ns` pass on the radio's own clock: the keyer sends what is due.
  void let_time_pass(std::int64_t ns);
  /// How long until something changes by itself (the keyer finishes a character), or -1 when
  /// nothing will until a command or touch comes.
  std::int64_t next_change_ns() const;

  /// The radio's state, for tests and for showing.
  const radio_state& state() const { return state_; }

 private:
  enum class event { frequency, band, mode, filter };

  std::string report(event what) const;
  std::string tune(int vfo, std::int64_t hz);
  std::string select_band(std::size_t index);
  std::string select_mode(operating_mode mode);
  std::string select_filter(int filter);

  using set_handler = std::optional<std::string> (radio::*)(std::string_view data);
  static set_handler handler_for(std::string_view word);
  static bool accepted_while_busy(std::string_view word);
  std::optional<std::string> set_vfo_a(std::string_view data);
  std::optional<std::string> set_vfo_b(std::string_view data);
  std::optional<std::string> set_receive_vfo(std::string_view data);
  std::optional<std::string> set_transmit_vfo(std::string_view data);
  std::optional<std::string> set_mode(std::string_view data);
  std::optional<std::string> set_filter(std::string_view data);
  std::optional<std::string> set_power(std::string_view data);
  std::optional<std::string> set_agc(std::string_view data);
  std::optional<std::string> set_blanker(std::string_view data);
  std::optional<std::string> set_keyer_speed(std::string_view data);
  std::optional<std::string> set_command_set(std::string_view data);
  std::optional<std::string> set_report_mode(std::string_view data);
  std::optional<std::string> step_up(std::string_view data);
  std::optional<std::string> step_down(std::string_view data);
  std::optional<std::string> tap_switch(std::string_view data);
  std::string swap_vfos();
  std::string copy_vfo();
  std::optional<std::string> clear_rit(std::string_view data);
  std::optional<std::string> key_transmitter(std::string_view data);
  std::optional<std::string> unkey_transmitter(std::string_view data);
  std::optional<std::string> set_rit(std::string_view data);
  std::optional<std::string> set_xit(std::string_view data);
  std::optional<std::string> rit_up(std::string_view data);
  std::optional<std::string> rit_down(std::string_view data);
  std::optional<std::string> set_lock(std::string_view data);
  std::optional<std::string> set_power_status(std::string_view data);
  std::optional<std::string> set_preamp(std::string_view data);
  std::optional<std::string> set_attenuator(std::string_view data);
  std::optional<std::string> send_text(std::string_view data);

  radio_state state_;
  command_framer framer_;
  s_meter meter_;
  random_source operator_random_;
};

}  // namespace k2sim
