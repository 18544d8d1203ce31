#include "sim/display.h"

#include "sim/text.h"

namespace k2sim {
namespace {

constexpr std::size_t display_width = 8;
// Position of the last kHz digit in "0704000" style text: two 10 Hz digits follow it.
constexpr std::size_t point_position = display_width - 3;

// The display never shows a blank here: blanks (0x20) fall below the display's character range.
std::string display_bytes(const radio_state& state) {
  std::string text = zero_padded(state.receive_hz() / 10, display_width);
  text[point_position] =
      static_cast<char>(static_cast<unsigned char>(text[point_position]) | display_point);
  return text;
}

char first_status(const radio_state& state) {
  unsigned char bits = 0x80;
  if (state.rit_on) bits |= 0x01;
  if (state.xit_on) bits |= 0x02;
  if (state.receive_vfo != state.transmit_vfo) bits |= 0x04;
  if (state.receive_vfo == 1) bits |= 0x08;
  return static_cast<char>(bits);
}

// 0x40 keeps the byte clear of ';' and NUL whatever the low bits are.
char second_status(const radio_state& state) {
  unsigned char bits = 0x40;
  bits |= static_cast<unsigned char>(state.blanker_mode & 0x03);
  if (state.agc == 2) bits |= 0x04;
  if (state.agc_on) bits |= 0x08;
  return static_cast<char>(bits);
}

}  // namespace

std::string display_reply(const radio_state& state) {
  std::string reply = "DS";
  reply += display_bytes(state);
  reply += first_status(state);
  reply += second_status(state);
  reply += ';';
  return reply;
}

}  // namespace k2sim
