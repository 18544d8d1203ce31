// Whatever is typed, the key interpreter must put only whole, known commands on the line
// and print only its own lines, and it must do what a key means, not merely something
// harmless.
//
// The first input byte sets up the reply store the keys act on: the mode the reverse key and
// CW typing look at, the VFO reports that F1 shows and the split key reads, and the keyer
// speed the CW speed keys step from. The other bytes are keys, fed one at a time through
// take_key until the quit sequence. The line is the write end of a pipe that is drained
// after every key, so each key's bytes are checked on their own. The sender of CW text is
// there but not started, as before the radio has answered: what it is handed stays with it.
//
// A reference interpreter, written from the key list rather than from the code, predicts
// every key's commands and printed lines; any difference is a failure.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/console.h"
#include "controller/controller.h"
#include "controller/key_interpreter.h"
#include "controller/terminal_mode.h"
#include "cw/morse_sender.h"
#include "fuzz_check.h"
#include "line/serial_line.h"
#include "radio/rig_link.h"

namespace {

// Mode reports as the radio might have left them: the reverse key only knows CW and RTTY.
constexpr std::array<const char*, 8> stored_modes = {"3", "6", "7", "9", "1", "2", "", "03"};

struct vfo_preset {
  const char* fa;
  const char* fb;
  const char* fr;
  const char* ft;
  const char* shown;  // what F1 prints for them, display's empty line included
};

constexpr std::array<vfo_preset, 7> vfo_presets = {{
    {"00007040000", "00014060120", "0", "0", "7040.00 Khz. VFO A Receive and transmit\n\n"},
    {"00007040000", "00014060120", "1", "1", "14060.12 Khz. VFO B Receive and transmit\n\n"},
    {"00007040000", "00014060120", "0", "1",
     "7040.00 Khz. VFO A Receive \n14060.12 Khz. VFO B Transmit \n\n"},
    {"00007040000", "00014060120", "1", "0",
     "7040.00 Khz. VFO A Transmit \n14060.12 Khz. VFO B Receive \n\n"},
    {"", "00014060120", "0", "0", "\n"},      // no VFO A report yet
    {"00007040000", "000140x0120", "0", "1",  // B's report is garbled
     "7040.00 Khz. VFO A Receive \n\n"},
    {"00028123450", "00001810000", "1", "1", "1810.00 Khz. VFO B Receive and transmit\n\n"},
}};

constexpr std::array<const char*, 4> stored_speeds = {"", "020", "050", "009"};

constexpr std::array<std::string_view, 49> known_commands = {
    "UP1;",     "UP2;",     "UP3;",     "UP4;",  "DN1;",  "DN2;", "DN3;",   "DN4;",   "SW01;",
    "SW03;",    "MD1;",     "MD2;",     "MD3;",  "MD6;",  "MD7;", "MD9;",   "BG;",    "FW00001;",
    "FW00002;", "FW00003;", "FW00004;", "RT0;",  "RT1;",  "XT0;", "XT1;",   "IF;",    "RU;",
    "RD;",      "RC;",      "FR0;",     "FR1;",  "FT1;",  "LK;",  "SW09;",  "SW10;",  "PC;",
    "PA0;",     "PA1;",     "PA;",      "RA00;", "RA01;", "RA;",  "GT002;", "GT004;", "GT;",
    "NB1;",     "NB;",      "MD;",      "RX;"};

bool is_known_command(std::string_view command) {
  for (const std::string_view known : known_commands) {
    if (command == known) return true;
  }
  // A typed frequency: FA or FB and eleven digits.
  if (command.size() == 14 && (command.starts_with("FA") || command.starts_with("FB")) &&
      command.back() == ';') {
    for (const char c : command.substr(2, 11)) {
      if (!fuzz::is_digit(c)) return false;
    }
    return true;
  }
  return false;
}

// Splits line bytes into commands; every piece must be one of the known commands, whole.
std::vector<std::string_view> whole_commands(std::string_view bytes) {
  std::vector<std::string_view> commands;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find(';');
    FUZZ_CHECK(end != std::string_view::npos);  // a command torn at its end
    const std::string_view command = bytes.substr(0, end + 1);
    FUZZ_CHECK(is_known_command(command));
    commands.push_back(command);
    bytes.remove_prefix(end + 1);
  }
  return commands;
}

// The key list, as the help text gives it: arrows tune or change the step, letters switch
// band, mode, filter, RIT/XIT, split, VFOs, power and the receiver's switches, digits and a
// point type a frequency, k types CW, F1 shows the VFOs, ESC x quits. White space and NUL
// never count as keys, except Enter for a typed frequency and space and Enter in CW typing.
// After ESC, bytes gather into one sequence until it is whole: ESC x at once; ESC [ [ and
// one more byte (the Linux console's function keys); ESC [ M and three more bytes of any
// value (a mouse report); ESC [ and parameter bytes (' ' to '?') up to the first other
// byte (a modified arrow, Page Up, a mouse report); ESC and any two other bytes. A whole
// sequence is looked up as it stands among the few known ones.
struct reference_keys {
  int step = 1;    // 1 to 4
  int filter = 1;  // the filter selected last, 1 to 4
  bool in_sequence = false;
  std::string sequence;  // the bytes after ESC so far
  bool quit = false;
  std::string mode;
  std::string display;
  std::string fr, ft, ks;

  std::string entry;  // a frequency being typed
  bool cw = false;
  bool cw_handed = false;      // a piece went to the sender, which keeps it
  std::size_t cw_waiting = 0;  // typed after it, kept in k2term
  bool cw_full_told = false;
  std::string untold;  // a word typed while the radio is in another mode
  std::optional<int> wpm;
  bool help = false;  // the last key asked for help
  // The radio never answers here. A key pressed again while its answer is awaited switches
  // from what it set; the newest 16 answers are awaited, and what was set is forgotten once
  // its answer no longer is, at the next key that asks the radio.
  std::deque<std::string> awaited;                          // the answers' words, oldest first
  std::map<std::string, std::pair<bool, std::string>> set;  // switch: on, answer's word

  bool switch_on(const std::string& name) const {
    const auto found = set.find(name);
    return found != set.end() && found->second.first;
  }
  // A key that asks the radio: forgets what is no longer awaited, then awaits its answer.
  void forget_unawaited() {
    std::erase_if(set, [&](const auto& s) {
      return std::find(awaited.begin(), awaited.end(), s.second.second) == awaited.end();
    });
  }
  void await(const std::string& word) {
    if (awaited.size() == 16) awaited.pop_front();
    awaited.push_back(word);
  }
  std::string toggle(const std::string& name, const std::string& answer, const std::string& on,
                     const std::string& off) {
    forget_unawaited();
    const bool now = !switch_on(name);
    set[name] = {now, answer};
    await(answer);
    return now ? on : off;
  }
  std::string ask(const std::string& commands, const std::string& answer) {
    forget_unawaited();
    await(answer);
    return commands;
  }

  struct effect {
    std::string line;
    std::string printed;
  };

  static bool is_parameter(char c) { return c >= ' ' && c <= '?'; }
  static bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  // A stored number as the radio's replies are read: blanks, a sign, digits.
  static std::optional<int> number(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size() || !fuzz::is_digit(text[i])) return std::nullopt;
    int n = 0;
    while (i < text.size() && fuzz::is_digit(text[i]) && n < 100000) n = n * 10 + (text[i++] - '0');
    return negative ? -n : n;
  }

  // The radio's mode when it is known and not CW: its name.
  std::string other_mode() const {
    const auto d = number(mode);
    if (!d) return {};
    switch (*d) {
      case 1:
        return "LSB";
      case 2:
        return "USB";
      case 6:
        return "RTTY";
      case 9:
        return "RTTY Reverse";
      default:
        return {};
    }
  }
  bool mode_known() const {
    const auto d = number(mode);
    return d && (*d == 1 || *d == 2 || *d == 3 || *d == 6 || *d == 7 || *d == 9);
  }

  bool sequence_is_whole() const {
    const std::string& s = sequence;
    if (s == "x") return true;
    if (s.size() < 2) return false;
    if (s[0] != '[') return true;
    if (s[1] == '[') return s.size() == 3;
    if (s[1] == 'M') return s.size() == 5;
    if (!is_parameter(s[1])) return true;
    return !is_parameter(s.back());
  }

  effect act_on_sequence() {
    effect e;
    const std::string& s = sequence;
    if (s == "x") {
      quit = true;
    } else if (s == "OP" || s == "[[A" || s == "[11~") {
      e.printed = display;
    } else if (s == "[A" || s == "OA") {
      step = step == 4 ? 4 : step + 1;
    } else if (s == "[B" || s == "OB") {
      step = step == 1 ? 1 : step - 1;
    } else if (s == "[C" || s == "OC") {
      e.line = "UP" + std::to_string(step) + ";";
    } else if (s == "[D" || s == "OD") {
      e.line = "DN" + std::to_string(step) + ";";
    } else if (cw && (s == "[5~" || s == "[6~")) {
      const std::optional<int> now = wpm ? wpm : number(ks);
      if (!now) {
        e.printed = "CW speed not known yet: the radio has not reported it\n";
      } else {
        wpm = std::clamp(*now + (s == "[5~" ? 2 : -2), 9, 50);
        e.printed = "CW speed " + std::to_string(*wpm) + " WPM\n";
      }
    }
    return e;
  }

  // The typed frequency in Hz, worked out on its digits: kHz from 500, MHz below 30, the
  // 10 Hz digit rounded by the one after it.
  static std::optional<long long> hz_of(const std::string& typed) {
    const std::size_t point = typed.find('.');
    const std::string whole = typed.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : typed.substr(point + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    long long units = 0;
    for (const char c : whole) units = units * 10 + (c - '0');
    int places = 0;  // fraction digits down to 10 Hz
    if (units >= 500) {
      places = 2;
    } else if (units < 30) {
      places = 5;
    } else {
      return std::nullopt;
    }
    long long tens = units;
    for (int i = 0; i < places; ++i) {
      tens = tens * 10 + (i < static_cast<int>(fraction.size()) ? fraction[i] - '0' : 0);
    }
    if (static_cast<int>(fraction.size()) > places && fraction[places] >= '5') ++tens;
    const long long hz = tens * 10;
    if (hz < 500'000 || hz > 30'000'000) return std::nullopt;
    return hz;
  }

  static std::string eleven_digits(long long hz) {
    std::string digits = std::to_string(hz);
    return std::string(11 - digits.size(), '0') + digits;
  }

  effect enter() {
    effect e;
    if (const auto hz = hz_of(entry)) {
      e.line = ask((fr == "1" ? "FB" : "FA") + eleven_digits(*hz) + ";LK;", "LK");
    } else {
      e.printed = "Frequency " + entry +
                  " refused: 500 and up is kHz, below 30 is MHz, from 0.5 to 30 MHz\n";
    }
    entry.clear();
    return e;
  }

  std::string untold_line() {
    if (untold.empty()) return {};
    const std::string line =
        "CW typed while the radio is in " + other_mode() + ": " + untold + " (not sent)\n";
    untold.clear();
    return line;
  }

  effect cw_character(char c) {
    effect e;
    if (!other_mode().empty()) {
      if (c == ' ') {
        e.printed = untold_line();
      } else if (untold.size() < 40) {
        untold += c;
      }
      return e;
    }
    if (!cw_handed) {
      cw_handed = true;
    } else if (cw_waiting < 1024) {
      ++cw_waiting;
    } else if (!cw_full_told) {
      cw_full_told = true;
      e.printed = "CW: typed ahead more than 1024 characters: the rest is not taken\n";
    }
    return e;
  }

  effect cw_key(char key) {
    effect e;
    const auto c = static_cast<unsigned char>(key);
    if (key == '\x1b') {
      in_sequence = true;
    } else if (key == '\x04') {
      cw = false;
      e.printed = untold_line() + "CW typing ended\n";
    } else if (key == '\x18') {
      const std::size_t dropped = cw_waiting;
      cw_waiting = 0;
      untold.clear();
      cw_full_told = false;
      if (cw_handed) {
        cw_handed = false;  // the sender drops its piece and says so itself
        e.printed = "CW stopped: 1 character not sent\n";
      } else {
        e.printed = dropped > 0
                        ? "CW stopped: " + std::to_string(dropped) +
                              (dropped == 1 ? " character" : " characters") + " not sent\n"
                        : "CW stopped: nothing was going out\n";
      }
    } else if (key == '\b' || key == '\x7f') {
      if (!untold.empty()) {
        untold.pop_back();
      } else if (cw_waiting > 0) {
        --cw_waiting;
      }
    } else if (key == '\n' || key == '\r') {
      e = cw_character(' ');
    } else if (c >= ' ' && c <= '~') {
      char k = key >= 'a' && key <= 'z' ? static_cast<char>(key - 'a' + 'A') : key;
      if (k == '*') k = '+';
      const std::string_view keyer = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,?/=+-()@";
      if (keyer.find(k) != std::string_view::npos) e = cw_character(k);
    }
    return e;
  }

  effect console_key(char key) {
    effect e;
    switch (key) {
      case 'i':
        e.line = toggle("RIT", "IF", "RT1;IF;", "RT0;IF;");
        break;
      case 'o':
        e.line = toggle("XIT", "IF", "XT1;IF;", "XT0;IF;");
        break;
      case '>':
        e.line = ask("RU;IF;", "IF");
        break;
      case '<':
        e.line = ask("RD;IF;", "IF");
        break;
      case 'z':
        e.line = ask("RC;IF;", "IF");
        break;
      case '/':
        if (!fr.empty() && !ft.empty() && fr != ft) {
          e.line = ask("FR" + fr + ";LK;", "LK");
        } else {
          e.line = ask(fr == "0" ? "FT1;LK;" : "FR0;FT1;LK;", "LK");
        }
        break;
      case 'v':
        e.line = ask("SW09;LK;", "LK");
        break;
      case '=':
        e.line = ask("SW10;LK;", "LK");
        break;
      case '+':
      case '-':
        e.line = ask("PC;", "PC");  // no power reported: asked first
        break;
      case 'p':
        e.line = toggle("preamp", "PA", "PA1;PA;", "PA0;PA;");
        break;
      case 'a':
        e.line = toggle("attenuator", "RA", "RA01;RA;", "RA00;RA;");
        break;
      case 'g':
        e.line = toggle("fast AGC", "GT", "GT002;GT;", "GT004;GT;");
        break;
      case 'n':
        e.line = ask("NB1;NB;", "NB");
        break;
      case '?':
        help = true;
        break;
      case 'k':
        cw = true;
        e.printed =
            "CW typing: printable keys go to the radio's keyer; Ctrl-D leaves, Ctrl-X stops, "
            "Page Up and Down change the speed\n";
        if (!mode_known()) e.line = "MD;";
        break;
      default:
        break;
    }
    return e;
  }

  effect plain_key(char key) {
    effect e;
    if (fuzz::is_digit(key) || key == '.') {
      entry.assign(1, key);
      return e;
    }
    switch (key) {
      case '\x1b':
        in_sequence = true;
        break;
      case 'B':
        e.printed = "Band UP\n";
        e.line = "SW01;";
        break;
      case 'b':
        e.printed = "Band DOWN\n";
        e.line = "SW03;";
        break;
      case 'l':
        e.line = "MD1;";
        break;
      case 'u':
        e.line = "MD2;";
        break;
      case 'c':
        e.line = "MD3;";
        break;
      case 'y':
        e.line = "MD6;";
        break;
      case 'r':
        if (mode == "3") e.line = "MD7;";
        if (mode == "6") e.line = "MD9;";
        break;
      case 'f':
        filter = filter % 4 + 1;
        e.line = "FW0000" + std::to_string(filter) + ";";
        break;
      case 's':
        e.line = "BG;";
        break;
      default:
        e = console_key(key);
        break;
    }
    return e;
  }

  effect take(char key) {
    help = false;
    effect e;
    if (in_sequence && sequence.starts_with("[M")) {  // a mouse report's bytes, any of them
      sequence += key;
      if (sequence.size() == 5) {
        in_sequence = false;
        sequence.clear();
      }
      return e;
    }
    if (key == '\0') return e;
    if (!in_sequence && cw) return cw_key(key);
    if (!in_sequence && !entry.empty()) {
      const bool more_digits = fuzz::is_digit(key) || key == '.';
      if (more_digits) {
        if (entry.size() < 12 && (key != '.' || entry.find('.') == std::string::npos)) {
          entry += key;
        }
        return e;
      }
      if (key == '\b' || key == '\x7f') {
        entry.pop_back();
        return e;
      }
      if (key == '\n' || key == '\r') return enter();
      if (is_blank(key)) return e;
      entry.clear();  // ends unused, and the key acts as usual
      return plain_key(key);
    }
    if (is_blank(key)) return e;
    if (in_sequence) {
      sequence += key;
      if (!sequence_is_whole()) return e;
      in_sequence = false;
      e = act_on_sequence();
      sequence.clear();
      return e;
    }
    return plain_key(key);
  }
};

// Nothing answers: the sender is handed text and keeps it.
class silent_rig final : public k2term::rig_link {
 public:
  bool line_up() override { return true; }
  k2term::stored_reply reply(std::string_view) override { return {}; }
  std::uint64_t generation() override { return 1; }
  std::optional<std::uint64_t> refusals_before(std::string_view, std::uint64_t) override {
    return std::nullopt;
  }
  std::optional<int> filter_width(int, int) override { return std::nullopt; }
  bool send(std::string_view) override { return true; }
  int stored_fd() override { return -1; }
};

struct line_pipe {
  int read_end = -1;
  int write_end = -1;
};

// One pipe for the whole run: both ends non-blocking, so draining an empty pipe returns at
// once and a key that wrote more than expected cannot hang the run on a full pipe.
const line_pipe& the_line() {
  static const line_pipe line = [] {
    int ends[2];
    FUZZ_CHECK(::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0);
    return line_pipe{ends[0], ends[1]};
  }();
  return line;
}

std::string drain(int fd) {
  std::string bytes;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    FUZZ_CHECK(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    return bytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t setup = data[0];
  const vfo_preset& vfo = vfo_presets[setup % vfo_presets.size()];
  const char* mode = stored_modes[(setup / vfo_presets.size()) % stored_modes.size()];
  const char* speed =
      stored_speeds[(setup / vfo_presets.size() / stored_modes.size()) % stored_speeds.size()];

  const line_pipe& line = the_line();
  int line_fd = line.write_end;
  drain(line.read_end);

  k2term::serial_line serial("fuzz-line", k2term::greeting());
  serial.adopt(::dup(line_fd));  // the line closes its own; the pipe stays for the next run
  k2term::console screen;
  k2term::terminal_mode terminal;
  k2term::controller ctl(serial, screen, terminal);
  fuzz::output_tap out;
  screen.redirect(out.stream);
  // Made after the controller, so that it goes first and its last calls find the keyboard's
  // CW still there.
  silent_rig rig;
  k2term::morse_sender sender(rig, [&ctl](std::string_view text) { ctl.print_line(text); });
  ctl.use_morse_sender(sender, /*running=*/true);
  ctl.store.MD = mode;
  ctl.store.FA = vfo.fa;
  ctl.store.FB = vfo.fb;
  ctl.store.FR = vfo.fr;
  ctl.store.FT = vfo.ft;
  ctl.store.KS = speed;

  reference_keys ref;
  ref.mode = mode;
  ref.display = vfo.shown;
  ref.fr = vfo.fr;
  ref.ft = vfo.ft;
  ref.ks = speed;

  for (std::size_t i = 1; i < size; ++i) {
    const char key = static_cast<char>(data[i]);
    ctl.take_key(key);
    const reference_keys::effect want = ref.take(key);

    const std::string sent = drain(line.read_end);
    whole_commands(sent);
    const std::string printed = out.fresh();
    fuzz::whole_lines(printed);
    if (printed == vfo.shown) fuzz::check_display(fuzz::whole_lines(printed));

    FUZZ_CHECK(sent == want.line);
    if (ref.help) {
      // The key table, then the radio's state with the tuning step.
      const std::string keys = k2term::key_help();
      FUZZ_CHECK(printed.starts_with(keys + "The radio as last reported:\n"));
      FUZZ_CHECK(printed.find("tuning step " + std::to_string(ref.step) + " (") !=
                 std::string::npos);
    } else {
      FUZZ_CHECK(printed == want.printed);
    }
    FUZZ_CHECK(ctl.quit_pending() == ref.quit);
    if (ctl.quit_pending()) break;  // the program ends here
  }
  // Keys never touch the reply store's words: those are the receive thread's.
  FUZZ_CHECK(ctl.store.MD == mode && ctl.store.FA == vfo.fa && ctl.store.FB == vfo.fb &&
             ctl.store.FR == vfo.fr && ctl.store.FT == vfo.ft && ctl.store.KS == speed);
  return 0;
}
