/*
 * Formats the radio's answers from a radio_state without changing it, so a caller wanting a moved
 * S meter must step it before asking. query_reply chooses by command word and delegates the longer
 * layouts to helpers. The command set in the state decides the layout: K22 and K23 add digits to
 * FW, GT and NB and let IF flag a band change.
 */
#include "sim/replies.h"

#include <cstdlib>

#include "sim/display.h"
#include "sim/meters.h"
#include "sim/text.h"

namespace k2sim {
namespace {

std::string word_with(std::string_view word, std::string_view data) {
  std::string reply(word);
  reply += data;
  reply += ';';
  return reply;
}

// With filter 2 at 400 Hz the basic sets give "FW0400;" and the extended ones "FW040020;".
std::string filter_reply(const radio_state& state) {
  std::string data = zero_padded(filter_bandwidth_hz(state.mode, state.filter), 4);
  if (state.extended()) {
    data += static_cast<char>('0' + state.filter);
    data += '0';  // no audio filter fitted in the simulated radio
  }
  return word_with("FW", data);
}

// Slow AGC switched on reads "GT004;", or "GT0041;" in the extended sets, the same shapes
// radio::set_agc accepts.
std::string agc_reply(const radio_state& state) {
  std::string data = zero_padded(state.agc, 3);
  if (state.extended()) data += state.agc_on ? '1' : '0';
  return word_with("GT", data);
}

std::string blanker_reply(const radio_state& state) {
  // The basic sets can only tell on from off, so blanker modes 1 and 2 both read as 1.
  if (!state.extended()) return word_with("NB", state.blanker_mode != 0 ? "1" : "0");
  std::string data;
  data += static_cast<char>('0' + state.blanker_mode);
  data += static_cast<char>('0' + state.blanker_threshold);
  return word_with("NB", data);
}

}  // namespace

std::string if_reply(const radio_state& state, bool band_changed) {
  std::string reply = "IF";
  reply += zero_padded(state.receive_hz(), 11);
  reply += "     ";
  // The sign has its own column, so the digits come from the absolute value: -50 Hz gives "-0050"
  // and zero gives "+0000". An offset within +-9999 keeps the field at four digits and the later
  // columns in place.
  reply += state.rit_offset_hz < 0 ? '-' : '+';
  reply += zero_padded(std::abs(state.rit_offset_hz), 4);
  reply += state.rit_on ? '1' : '0';
  reply += state.xit_on ? '1' : '0';
  reply += " 00";
  reply += state.transmitting ? '1' : '0';
  // Adding to '0' yields one digit only for codes 0 to 9.
  reply += static_cast<char>('0' + mode_code(state.mode, state.rtty_as_ssb()));
  reply += static_cast<char>('0' + state.receive_vfo);
  reply += '0';  // never scanning
  // Split is not stored; it is read off from the two VFO choices being different.
  reply += state.receive_vfo != state.transmit_vfo ? '1' : '0';
  reply += band_changed && state.extended() ? '1' : '0';
  reply += "01 ;";
  return reply;
}

std::optional<std::string> query_reply(std::string_view word, const radio_state& state) {
  if (word == "FA") return word_with(word, zero_padded(state.vfo_a_hz, 11));
  if (word == "FB") return word_with(word, zero_padded(state.vfo_b_hz, 11));
  if (word == "FR") return word_with(word, zero_padded(state.receive_vfo, 1));
  if (word == "FT") return word_with(word, zero_padded(state.transmit_vfo, 1));
  if (word == "MD")
    return word_with(word, zero_padded(mode_code(state.mode, state.rtty_as_ssb()), 1));
  if (word == "FW") return filter_reply(state);
  if (word == "BG") return word_with(word, zero_padded(bar_graph_reading(state), 2));
  if (word == "SM") return word_with(word, zero_padded(s_meter_reading(state), 4));
  if (word == "IF") return if_reply(state, false);
  if (word == "GT") return agc_reply(state);
  if (word == "NB") return blanker_reply(state);
  if (word == "KS") return word_with(word, zero_padded(state.keyer_wpm, 3));
  if (word == "PA") return word_with(word, state.preamp ? "1" : "0");
  if (word == "RA") return word_with(word, state.attenuator ? "01" : "00");
  if (word == "PC") return word_with(word, zero_padded(state.power, 3));
  if (word == "K2") return word_with(word, zero_padded(state.command_set, 1));
  if (word == "AI") return word_with(word, zero_padded(state.report_mode, 1));
  if (word == "DS") return display_reply(state);
  if (word == "ID") return word_with(word, "017");
  if (word == "TQ") return word_with(word, state.transmitting ? "1" : "0");
  if (word == "RT") return word_with(word, state.rit_on ? "1" : "0");
  if (word == "XT") return word_with(word, state.xit_on ? "1" : "0");
  if (word == "LK") return word_with(word, state.locked ? "1" : "0");
  if (word == "PS") return word_with(word, state.powered ? "1" : "0");
  if (word == "KY") return word_with(word, state.cw.has_room() ? "0" : "1");
  // radio::execute takes this as "not a query" and looks for a handler, which is how bare commands
  // such as "TX;", "RC;" and "UP;" get carried out.
  return std::nullopt;
}

}  // namespace k2sim
