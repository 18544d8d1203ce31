// Whatever is typed, the key interpreter must put only whole, known commands on the line
// and print only its own few lines, and it must do what a key means, not merely something
// harmless.
//
// The first input byte sets up the reply store the keys act on: the mode the reverse key
// looks at and the VFO reports that F1 shows. The other bytes are keys, fed one at a time
// through take_key until the quit sequence. The line is the write end of a pipe that is
// drained after every key, so each key's bytes are checked on their own.
//
// A reference interpreter, written from the key list rather than from the code, predicts
// every key's command and printed lines; any difference is a failure.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "controller/console.h"
#include "controller/controller.h"
#include "controller/terminal_mode.h"
#include "line/serial_line.h"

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

constexpr std::array<std::string_view, 21> known_commands = {
    "UP1;", "UP2;",  "UP3;",  "UP4;",     "DN1;",     "DN2;",     "DN3;",
    "DN4;", "SW01;", "SW03;", "MD1;",     "MD2;",     "MD3;",     "MD6;",
    "MD7;", "MD9;",  "BG;",   "FW00001;", "FW00002;", "FW00003;", "FW00004;"};

bool is_known_command(std::string_view command) {
  for (const std::string_view known : known_commands) {
    if (command == known) return true;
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
// band, mode and filter, F1 shows the VFOs, ESC x quits. White space and NUL never count as
// keys. After ESC, bytes gather into one sequence until it is whole: ESC x at once; ESC [ [
// and one more byte (the Linux console's function keys); ESC [ and parameter bytes (' ' to
// '?') up to the first other byte (a modified arrow, Page Up, a mouse report); ESC and any
// two other bytes. A whole sequence is looked up as it stands among the few known ones.
struct reference_keys {
  int step = 1;    // 1 to 4
  int filter = 1;  // the filter selected last, 1 to 4
  bool in_sequence = false;
  std::string sequence;  // the bytes after ESC so far
  bool quit = false;
  std::string mode;
  std::string display;

  struct effect {
    std::string line;
    std::string printed;
  };

  static bool is_parameter(char c) { return c >= ' ' && c <= '?'; }

  bool sequence_is_whole() const {
    const std::string& s = sequence;
    if (s == "x") return true;
    if (s.size() < 2) return false;
    if (s[0] != '[') return true;
    if (s[1] == '[') return s.size() == 3;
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
    }
    return e;
  }

  effect take(char key) {
    effect e;
    if (key == '\0' || key == ' ' || (key >= '\t' && key <= '\r')) return e;
    if (in_sequence) {
      sequence += key;
      if (!sequence_is_whole()) return e;
      in_sequence = false;
      e = act_on_sequence();
      sequence.clear();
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
        break;
    }
    return e;
  }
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

void check_printed(const std::string& text, const std::string& display) {
  const std::vector<std::string> lines = fuzz::whole_lines(text);
  if (text == display) {
    fuzz::check_display(lines);
    return;
  }
  FUZZ_CHECK(lines.size() <= 1);
  for (const std::string& line : lines) FUZZ_CHECK(line == "Band UP" || line == "Band DOWN");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t setup = data[0];
  const vfo_preset& vfo = vfo_presets[setup % vfo_presets.size()];
  const char* mode = stored_modes[(setup / vfo_presets.size()) % stored_modes.size()];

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
  ctl.store.MD = mode;
  ctl.store.FA = vfo.fa;
  ctl.store.FB = vfo.fb;
  ctl.store.FR = vfo.fr;
  ctl.store.FT = vfo.ft;

  reference_keys ref;
  ref.mode = mode;
  ref.display = vfo.shown;

  std::size_t band_up_lines = 0;
  std::size_t band_up_commands = 0;
  for (std::size_t i = 1; i < size; ++i) {
    const char key = static_cast<char>(data[i]);
    ctl.take_key(key);
    const reference_keys::effect want = ref.take(key);

    const std::string sent = drain(line.read_end);
    const std::vector<std::string_view> commands = whole_commands(sent);
    FUZZ_CHECK(commands.size() <= 1);  // one key, at most one command
    const std::string printed = out.fresh();
    check_printed(printed, vfo.shown);
    band_up_commands += sent == "SW01;";
    band_up_lines += printed == "Band UP\n";
    FUZZ_CHECK(band_up_commands == band_up_lines);

    FUZZ_CHECK(sent == want.line);
    FUZZ_CHECK(printed == want.printed);
    FUZZ_CHECK(ctl.quit_pending() == ref.quit);
    if (ctl.quit_pending()) break;  // the program ends here
  }
  // Keys never touch the reply store: that is the receive thread's.
  FUZZ_CHECK(ctl.store.MD == mode && ctl.store.FA == vfo.fa && ctl.store.FB == vfo.fb &&
             ctl.store.FR == vfo.fr && ctl.store.FT == vfo.ft);
  return 0;
}
