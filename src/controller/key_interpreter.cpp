#include "controller/key_interpreter.h"

#include "base/morse_code.h"
#include "base/white_space.h"

namespace k2term {

namespace {

constexpr char escape_byte = '\x1b';
constexpr char backspace_byte = '\b';
constexpr char delete_byte = '\x7f';
// In CW typing every printable key is text, so the keys that leave it and stop the sending
// are control keys no one types as text: Ctrl-D (end of transmission) and Ctrl-X (cancel).
constexpr char cw_end_byte = '\x04';
constexpr char cw_stop_byte = '\x18';

// Parameter and intermediate bytes of a control sequence: digits, ';', ':', '<' to '?' and
// the punctuation from '!' to '/'. Any other byte ends the sequence.
bool is_parameter(char c) {
  return c >= 0x20 && c <= 0x3f;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_line_end(char c) {
  return c == '\r' || c == '\n';
}

key_effect send(std::string_view command) {
  return {.command = command};
}

key_effect act(key_action action) {
  return {.action = action};
}

// The keyer's character for a printable key: letters in upper case, '*' as AR ('+'), as a
// logger's text is read; 0 for a key the keyer cannot send.
char keyer_character(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == '*') c = '+';
  return c == ' ' || !morse_code(c).empty() ? c : '\0';
}

// A typed number as digits without the point and the count of digits after it.
struct decimal {
  std::int64_t digits = 0;
  int scale = 0;
};

// At most max_entry characters, so that the sums below stay far inside 64 bits.
std::optional<decimal> read_decimal(std::string_view typed) {
  if (typed.size() > key_interpreter::max_entry) return std::nullopt;
  decimal d;
  bool any_digit = false, point = false;
  for (const char c : typed) {
    if (c == '.' && !point) {
      point = true;
    } else if (is_digit(c)) {
      d.digits = d.digits * 10 + (c - '0');
      any_digit = true;
      if (point) ++d.scale;
    } else {
      return std::nullopt;
    }
  }
  if (!any_digit) return std::nullopt;
  return d;
}

std::int64_t power_of_ten(int n) {
  std::int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

constexpr std::int64_t lowest_hz = 500'000;
constexpr std::int64_t highest_hz = 30'000'000;

constexpr key_effect show_vfos{.show_vfos = true};

}  // namespace

key_effect key_interpreter::take(char byte) {
  // A mouse report's bytes are positions and buttons, a space among them: all are counted.
  if (state_ == state::mouse) {
    if (--mouse_left_ == 0) state_ = state::idle;
    return {};
  }
  if (byte == '\0') return {};
  if (state_ == state::idle && cw_) return cw_key(byte);
  if (state_ == state::idle && !entry_.empty()) {
    if (auto effect = entry_key(byte)) return *effect;
    // Any other key ends the entry unused, then acts as it always does.
    entry_.clear();
    key_effect effect = plain_key(byte);
    effect.entry_changed = true;
    return effect;
  }
  if (is_blank(byte)) return {};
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
    case state::mouse:
      break;
  }
  return {};
}

// Digits, one point, Backspace and Enter belong to the entry; other blanks change nothing.
std::optional<key_effect> key_interpreter::entry_key(char byte) {
  if (is_digit(byte) || (byte == '.' && entry_.find('.') == std::string::npos)) {
    if (entry_.size() == max_entry) return key_effect{};
    entry_ += byte;
    return key_effect{.entry_changed = true};
  }
  if (byte == '.') return key_effect{};
  if (byte == backspace_byte || byte == delete_byte) {
    entry_.pop_back();
    return key_effect{.entry_changed = true};
  }
  if (is_line_end(byte)) return enter();
  if (is_blank(byte)) return key_effect{};
  return std::nullopt;
}

key_effect key_interpreter::enter() {
  const std::optional<std::int64_t> hz = typed_frequency_hz(entry_);
  key_effect effect{.entry_changed = true};
  if (hz) {
    effect.action = key_action::tune_to;
    effect.hz = *hz;
  } else {
    line_ =
        "Frequency " + entry_ + " refused: 500 and up is kHz, below 30 is MHz, from 0.5 to 30 MHz";
    effect.line = line_;
  }
  entry_.clear();
  return effect;
}

// CW typing: printable keys are text, Enter parts words as a space does, and the escape
// sequences (arrows, F1, Page Up and Down, ESC x) still act.
key_effect key_interpreter::cw_key(char byte) {
  switch (byte) {
    case escape_byte:
      state_ = state::escape;
      return {};
    case cw_end_byte:
      cw_ = false;
      return act(key_action::cw_end);
    case cw_stop_byte:
      return act(key_action::cw_stop);
    case backspace_byte:
    case delete_byte:
      return act(key_action::cw_take_back);
    default:
      break;
  }
  if (is_line_end(byte)) return {.action = key_action::cw_text, .text = ' '};
  if (byte < ' ' || byte > '~') return {};
  const char c = keyer_character(byte);
  if (c == '\0') return {};
  return {.action = key_action::cw_text, .text = c};
}

key_effect key_interpreter::plain_key(char byte) {
  if (is_digit(byte) || byte == '.') {
    entry_.assign(1, byte);
    return {.entry_changed = true};
  }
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
    case 'i':
      return act(key_action::rit);
    case 'o':
      return act(key_action::xit);
    case '>':
      return act(key_action::offset_up);
    case '<':
      return act(key_action::offset_down);
    case 'z':
      return act(key_action::offset_clear);
    case '/':
      return act(key_action::split);
    case 'v':
      return act(key_action::swap_vfos);
    case '=':
      return act(key_action::copy_vfo);
    case '+':
      return act(key_action::power_up);
    case '-':
      return act(key_action::power_down);
    case 'p':
      return act(key_action::preamp);
    case 'a':
      return act(key_action::attenuator);
    case 'g':
      return act(key_action::agc);
    case 'n':
      return act(key_action::blanker);
    case '?':
      return act(key_action::help);
    case 'k':
      cw_ = true;
      return act(key_action::cw_start);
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
  if (byte == 'M') {  // an X10 mouse report: ESC [ M and three bytes of button and position
    state_ = state::mouse;
    mouse_left_ = 3;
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
// ESC [ < 0 ; 12 ; 5 M) ends at its first byte that is not a parameter. rxvt's F1 is a key,
// and Page Up and Down are in CW typing; the rest, a modified arrow included, are dropped
// whole.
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
  if (parameters_overflowed_ || byte != '~') return {};
  if (kept == "11") return show_vfos;
  if (cw_ && kept == "5") return act(key_action::cw_faster);
  if (cw_ && kept == "6") return act(key_action::cw_slower);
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

std::optional<std::int64_t> typed_frequency_hz(std::string_view typed) {
  const std::optional<decimal> d = read_decimal(typed);
  if (!d) return std::nullopt;
  const std::int64_t one = power_of_ten(d->scale);
  std::int64_t unit_hz = 0;
  if (d->digits >= 500 * one) {
    unit_hz = 1'000;
  } else if (d->digits < 30 * one) {
    unit_hz = 1'000'000;
  } else {
    return std::nullopt;
  }
  // Hz = digits * unit / 10^scale, rounded to 10 Hz, in whole numbers.
  const std::int64_t tens_numerator = d->digits * unit_hz;
  const std::int64_t tens_denominator = one * 10;
  const std::int64_t hz = (tens_numerator + tens_denominator / 2) / tens_denominator * 10;
  if (hz < lowest_hz || hz > highest_hz) return std::nullopt;
  return hz;
}

std::string_view typed_unit(std::string_view typed) {
  const std::optional<decimal> d = read_decimal(typed);
  if (!d) return {};
  const std::int64_t one = power_of_ten(d->scale);
  if (d->digits >= 500 * one) return "kHz";
  if (d->digits < 30 * one) return "MHz";
  return {};
}

std::string_view reverse_command(std::string_view stored_mode) {
  if (stored_mode == "3") return "MD7;";
  if (stored_mode == "6") return "MD9;";
  return {};
}

const char* key_help() {
  return "Keys:\n"
         "  Right arrow   tune the receive VFO up by the tuning step\n"
         "  Left arrow    tune the receive VFO down by the tuning step\n"
         "  Up arrow      tuning step up (steps 1 to 4: 10 Hz, 20 Hz, 50 Hz, 1 kHz)\n"
         "  Down arrow    tuning step down\n"
         "  0-9 .         type a frequency: 500 and up is kHz, below 30 is MHz\n"
         "  Enter         tune the receive VFO to the frequency typed\n"
         "  Backspace     take back the last character typed (frequency, CW not yet sent)\n"
         "  B             band up\n"
         "  b             band down\n"
         "  l             LSB\n"
         "  u             USB\n"
         "  c             CW\n"
         "  y             RTTY\n"
         "  r             CW or RTTY to its reverse mode\n"
         "  f             next filter (1 to 4)\n"
         "  s             read the S meter\n"
         "  i             RIT on or off\n"
         "  o             XIT on or off\n"
         "  >             RIT/XIT offset 10 Hz up\n"
         "  <             RIT/XIT offset 10 Hz down\n"
         "  z             clear the RIT/XIT offset\n"
         "  /             split on or off (VFO A receives, VFO B transmits)\n"
         "  v             A/B: the other VFO in use\n"
         "  =             A=B: the other VFO to the frequency of the one in use\n"
         "  +             power 1 W up\n"
         "  -             power 1 W down\n"
         "  p             preamp on or off\n"
         "  a             attenuator on or off\n"
         "  g             AGC fast or slow\n"
         "  n             noise blanker: its next mode\n"
         "  k             CW typing: printable keys go to the radio's keyer\n"
         "  Ctrl-D        leave CW typing\n"
         "  Ctrl-X        stop the CW going out (CW typing)\n"
         "  Page Up       CW 2 WPM faster (CW typing)\n"
         "  Page Down     CW 2 WPM slower (CW typing)\n"
         "  F1            show the VFOs (F1 of xterm, screen, tmux, rxvt, Linux console)\n"
         "  ?             show these keys and the radio's state as last reported\n"
         "  ESC x         quit\n";
}

}  // namespace k2term
