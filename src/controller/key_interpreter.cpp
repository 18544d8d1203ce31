#include "controller/key_interpreter.h"

namespace k2term {

namespace {

constexpr char escape_byte = '\x1b';

// The bytes a formatted read would skip: white space of the "C" locale.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Parameter and intermediate bytes of a control sequence: digits, ';', ':', '<' to '?' and
// the punctuation from '!' to '/'. Any other byte ends the sequence.
bool is_parameter(char c) {
  return c >= 0x20 && c <= 0x3f;
}

key_effect send(std::string_view command) {
  return {.command = command};
}

constexpr key_effect show_vfos{.show_vfos = true};

}  // namespace

key_effect key_interpreter::take(char byte) {
  if (byte == '\0' || is_blank(byte)) return {};
  switch (state_) {
    case state::idle:
      return plain_key(byte);
    case state::escape:
      return after_escape(byte);
    case state::second:
      return after_second(byte);
    case state::bracket:
      return after_bracket(byte);
    case state::parameters:
      return in_parameters(byte);
    case state::console_key:
      state_ = state::idle;
      return byte == 'A' ? show_vfos : key_effect{};  // F1; F2 to F5 are not keys here
  }
  return {};
}

key_effect key_interpreter::plain_key(char byte) {
  switch (byte) {
    case escape_byte:
      state_ = state::escape;
      return {};
    case 'B':
      return {.line = "Band UP", .command = "SW01;"};
    case 'b':
      return {.line = "Band DOWN", .command = "SW03;"};
    case 'c':
      return send("MD3;");
    case 'f': {
      static constexpr std::string_view select[] = {"FW00001;", "FW00002;", "FW00003;", "FW00004;"};
      filter_ = filter_ % 4 + 1;
      return send(select[filter_ - 1]);
    }
    case 'l':
      return send("MD1;");
    case 'r':
      return {.reverse_mode = true};
    case 's':
      return send("BG;");
    case 'u':
      return send("MD2;");
    case 'y':
      return send("MD6;");
    default:
      return {};
  }
}

// ESC x quits at its second byte. Any other byte opens a sequence of one more byte, the
// control-sequence introducer '[' one that may run longer.
key_effect key_interpreter::after_escape(char byte) {
  if (byte == 'x') {
    state_ = state::idle;
    return {.quit = true};
  }
  if (byte == '[') {
    state_ = state::bracket;
    return {};
  }
  second_ = byte;
  state_ = state::second;
  return {};
}

// ESC O is how xterm, screen and tmux send F1, and the arrows in application cursor mode.
// Whatever the two bytes were, the sequence ends here.
key_effect key_interpreter::after_second(char byte) {
  state_ = state::idle;
  if (second_ != 'O') return {};
  if (byte == 'P') return show_vfos;
  return arrow(byte);
}

key_effect key_interpreter::after_bracket(char byte) {
  if (byte == '[') {
    state_ = state::console_key;
    return {};
  }
  if (is_parameter(byte)) {
    parameters_[0] = byte;
    parameter_count_ = 1;
    parameters_overflowed_ = false;
    state_ = state::parameters;
    return {};
  }
  state_ = state::idle;
  return arrow(byte);
}

// A sequence with parameters (Shift-Down is ESC [ 1 ; 2 B, Page Up ESC [ 5 ~, a mouse click
// ESC [ < 0 ; 12 ; 5 M) ends at its first byte that is not a parameter. Only rxvt's F1 is a
// key; the rest, a modified arrow included, are dropped whole.
key_effect key_interpreter::in_parameters(char byte) {
  if (is_parameter(byte)) {
    if (parameter_count_ < parameters_.size()) {
      parameters_[parameter_count_++] = byte;
    } else {
      parameters_overflowed_ = true;
    }
    return {};
  }
  state_ = state::idle;
  const std::string_view kept(parameters_.data(), parameter_count_);
  if (!parameters_overflowed_ && kept == "11" && byte == '~') return show_vfos;
  return {};
}

key_effect key_interpreter::arrow(char letter) {
  static constexpr std::string_view up[] = {"UP1;", "UP2;", "UP3;", "UP4;"};
  static constexpr std::string_view down[] = {"DN1;", "DN2;", "DN3;", "DN4;"};
  switch (letter) {
    case 'A':
      if (step_ < 4) ++step_;
      return {};
    case 'B':
      if (step_ > 1) --step_;
      return {};
    case 'C':
      return send(up[step_ - 1]);
    case 'D':
      return send(down[step_ - 1]);
    default:
      return {};
  }
}

std::string_view reverse_command(std::string_view stored_mode) {
  if (stored_mode == "3") return "MD7;";
  if (stored_mode == "6") return "MD9;";
  return {};
}

const char* key_help() {
  return "Keys:\n"
         "  Right arrow   tune VFO A up by the tuning step\n"
         "  Left arrow    tune VFO A down by the tuning step\n"
         "  Up arrow      tuning step up (steps 1 to 4: 10 Hz, 20 Hz, 50 Hz, 1 kHz)\n"
         "  Down arrow    tuning step down\n"
         "  B             band up\n"
         "  b             band down\n"
         "  l             LSB\n"
         "  u             USB\n"
         "  c             CW\n"
         "  y             RTTY\n"
         "  r             CW or RTTY to its reverse mode\n"
         "  f             next filter (1 to 4)\n"
         "  s             read the S meter\n"
         "  F1            show the VFOs (F1 of xterm, screen, tmux, rxvt, Linux console)\n"
         "  ESC x         quit\n";
}

}  // namespace k2term
