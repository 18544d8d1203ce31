#include "tolvar.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "commport.h"
#include "signals.h"

namespace {

// What follows first_command at the start, and again whenever the line comes back.
constexpr std::string_view startup_sequence[] = {"PC050;",   "UP1;", "RC;", "DS;",
                                                 "FW00001;", "GT;",  "NB;", "KS;"};
constexpr auto greeting = [] {
  std::array<std::string_view, 1 + std::size(startup_sequence)> all{first_command};
  std::copy(std::begin(startup_sequence), std::end(startup_sequence), all.begin() + 1);
  return all;
}();

// The bytes a formatted read skips: white space of the "C" locale.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads an int as formatted stream input does: leading white space, an optional sign,
// decimal digits (leading zeros stay base 10), up to the first other character. False
// when the text does not begin with a number that fits an int. from_chars rather than a
// string stream: a stream costs tens of microseconds on every status line once the line's
// gaps have left the caches cold.
bool read_int(const std::string& text, int& value) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end && is_blank(*p)) ++p;
  if (p != end && *p == '+') {
    ++p;
    if (p != end && *p == '-') return false;
  }
  int number = 0;
  if (std::from_chars(p, end, number).ec != std::errc()) return false;
  value = number;
  return true;
}

// Reads a frequency report's Hz digits as kHz with two decimals: the digits from 10 MHz
// down to 10 Hz, with the point after the fifth. Anything but digits there would show a
// made-up figure, so such data read as nothing.
bool read_khz(const std::string& hz, double& khz) {
  if (hz.size() < 8) return false;
  const std::string cut = hz.substr(3, 5) + '.' + hz.substr(8, 2);
  for (std::size_t i = 0; i < cut.size(); ++i) {
    if (i != 5 && (cut[i] < '0' || cut[i] > '9')) return false;
  }
  double value = 0;
  if (std::from_chars(cut.data(), cut.data() + cut.size(), value).ec != std::errc()) {
    return false;
  }
  khz = value;
  return true;
}

std::string two_decimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

const char* mode_name(int mode) {
  switch (mode) {
    case 1:
      return "LSB";
    case 2:
      return "USB";
    case 3:
      return "CW";
    case 6:
      return "RTTY";
    case 7:
      return "CW Reverse";
    case 9:
      return "RTTY Reverse";
    default:
      return nullptr;
  }
}

void sleep_for_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Taken by the first way out; any later one waits here until the process has ended.
std::mutex ending;

}  // namespace

// ---- Construction, output and the line -----------------------------------------------

tolvar::tolvar(void* arg) : modenum(3), d_arg(arg) {
  screen.on_reader_gone([this] { end_by_signal(SIGPIPE); });
}

void tolvar::set_output(std::ostream& o) {
  screen.redirect(o);
}

void tolvar::print_line(const std::string& text) {
  screen.print(text + '\n');
}

void tolvar::end_program(const std::string& last_line, int status) {
  ending.lock();  // never released: the process ends holding it
  screen.print_last(last_line + '\n');
  give_back();
  std::_Exit(status);
}

void tolvar::end_by_signal(int sig) {
  ending.lock();
  give_back();
  if (!ignored_at_start(sig)) take_default_action(sig);
  std::_Exit(128 + sig);
}

// The terminal as it was found, and the device free for the next program.
void tolvar::give_back() {
  reset_keypress();
  if (line != nullptr) line->release();
}

// The line's owner writes to the descriptor that every caller passes, *fd, and keeps it
// valid when the device comes back.
void tolvar::cmd(const char* text, int /*descriptor*/) {
  if (line == nullptr) return;
  if (line->send(std::string_view(text)) == serial_line::sent::stalled) {
    print_line(std::string("Serial port stalled: ") + text + " not sent");
  }
}

void tolvar::send(std::string_view text) {
  const std::size_t length = text.copy(CMD, sizeof CMD - 1);
  CMD[length] = '\0';
  cmd(CMD, *fd);
}

// ---- Start-up and the thread entries --------------------------------------------------

// Writes from the table, not through CMD, and all eight under one hold of the line.
void tolvar::bootup() {
  if (line != nullptr) line->send(startup_sequence);
}

void* queryrig_wrapper(void* This) {
  return static_cast<tolvar*>(This)->queryrig();
}
void* chk4cmd_wrapper(void* This) {
  return static_cast<tolvar*>(This)->chk4cmd();
}
void* watch_signals_wrapper(void* This) {
  return static_cast<tolvar*>(This)->watch_signals();
}

// ---- Receive loop ---------------------------------------------------------------------

void* tolvar::queryrig() {
  commport comm;
  for (;;) {
    rxdata = comm.read_K2(*fd);
    if (comm.line_lost()) {
      regain_line(comm);
      continue;
    }
    if (*rxdata == "none") continue;
    temp = *rxdata;
    cmdparse(temp);
  }
}

// Lets go of a device that has gone, so that an adapter plugged back in gets its old name,
// and tries the same path about once a second, asleep in between.
void tolvar::regain_line(commport& comm) {
  line->lose();
  print_line("Serial port lost");
  while (!line->try_regain(greeting)) sleep_for_ms(1000);
  {
    // Nothing from before the loss answers for the radio now: it may have been retuned.
    const std::lock_guard<std::mutex> lock(store.guard);
    store.new_generation_locked();
  }
  print_line("Port initialized");
  comm.resume();
}

// ---- Reply dispatcher -----------------------------------------------------------------

void tolvar::cmdparse(std::string rawcmd) {
  if (rawcmd == "?") {  // a command refused: the network port learns its sets' fate from it
    const std::lock_guard<std::mutex> lock(store.guard);
    store.put_refusal_locked();
    return;
  }
  if (rawcmd.size() < 2) return;  // no whole command word
  const std::string cmdword = rawcmd.substr(0, 2);
  const std::string cmddata = rawcmd.substr(2, reply_store::max_data);
  std::string lines;
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    if (!store.put_locked(cmdword, cmddata)) return;
    int number = 0;
    if (cmdword == "FW" && read_int(store.FW, number)) {
      lines = std::to_string(number) + " Hz filter\n";
    } else if (cmdword == "MD" && read_int(store.MD, number)) {
      if (const char* name = mode_name(number)) lines = std::string(name) + '\n';
    }
  }
  if (!lines.empty()) screen.print(lines);
  if (cmdword == "BG") s_meter();
  if (cmdword == "FT") vfo_dd();
}

// ---- Displays -------------------------------------------------------------------------

void tolvar::vfo_dd() {
  std::string lines;
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    lines = vfo_lines_locked();
  }
  screen.print(lines + '\n');
}

// The lines before the display's closing empty line. A VFO whose report does not read as
// a frequency is left out rather than shown with an old or invented figure.
std::string tolvar::vfo_lines_locked() {
  const std::string &FA = store.FA, &FB = store.FB, &FR = store.FR, &FT = store.FT;
  if (FA.empty() || FB.empty()) return {};
  const bool a_ok = read_khz(FA, akhz_d);
  const bool b_ok = read_khz(FB, bkhz_d);
  const auto vfo_a = [&](const char* role) {
    return a_ok ? two_decimals(akhz_d) + " Khz. VFO A " + role + '\n' : std::string();
  };
  const auto vfo_b = [&](const char* role) {
    return b_ok ? two_decimals(bkhz_d) + " Khz. VFO B " + role + '\n' : std::string();
  };
  if (FR == FT) {
    if (FT == "0") return vfo_a("Receive and transmit");
    if (FT == "1") return vfo_b("Receive and transmit");
  } else if (FT == "0") {
    return vfo_a("Transmit ") + vfo_b("Receive ");
  } else if (FT == "1") {
    return vfo_a("Receive ") + vfo_b("Transmit ");
  }
  return {};
}

void tolvar::s_meter() {
  int sval = 0;
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    if (store.BG.empty() || !read_int(store.BG, sval)) return;
  }
  print_line("S meter = " + std::to_string(sval));
}

// ---- Key mode and the signal watcher --------------------------------------------------

void tolvar::set_keypress() {
  const std::lock_guard<std::mutex> lock(terminal_guard);
  if (tcgetattr(0, &stored_settings) != 0) return;  // not a terminal: nothing to switch
  keyboard_is_terminal = true;
  key_settings = stored_settings;
  key_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // Ctrl-S would stop the terminal's output, and a status line waiting behind it would
  // hold up everything that prints, the quit included; as a key it is simply ignored.
  key_settings.c_iflag &= ~static_cast<tcflag_t>(IXON);
  key_settings.c_cc[VTIME] = 0;
  key_settings.c_cc[VMIN] = 1;
  key_mode_wanted = true;
  apply_key_mode_locked();
}

void tolvar::reset_keypress() {
  const std::lock_guard<std::mutex> lock(terminal_guard);
  key_mode_wanted = false;
  restore_terminal_locked();
}

void tolvar::apply_key_mode_locked() {
  if (tcsetattr(0, TCSANOW, &key_settings) == 0) key_mode_applied = true;
}

void tolvar::restore_terminal_locked() {
  if (!key_mode_applied) return;
  tcsetattr(0, TCSANOW, &stored_settings);
  key_mode_applied = false;
}

// Signals are taken here, on a thread of their own, rather than in a handler: giving the
// terminal back needs a lock and tcsetattr, and no other thread is interrupted.
void* tolvar::watch_signals() {
  for (;;) {
    int sig = 0;
    if (sigwait(&watched_signals(), &sig) != 0) continue;
    if (sig == SIGTSTP) {
      {
        const std::lock_guard<std::mutex> lock(terminal_guard);
        restore_terminal_locked();
      }
      take_default_action(sig);  // stops here until continued
    } else if (sig != SIGCONT) {
      end_by_signal(sig);
    }
    resume_key_mode();
  }
}

// Back in the foreground after a stop, the keys work again without Enter. In the
// background the terminal is the shell's, and key mode waits for the next SIGCONT.
void tolvar::resume_key_mode() {
  const std::lock_guard<std::mutex> lock(terminal_guard);
  if (key_mode_wanted && !key_mode_applied && tcgetpgrp(0) == getpgrp()) {
    apply_key_mode_locked();
  }
}

// ---- Keyboard loop --------------------------------------------------------------------

void* tolvar::chk4cmd() {
  char typed[64];
  for (;;) {
    const ssize_t n = ::read(0, typed, sizeof typed);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd input{0, POLLIN, 0};
      ::poll(&input, 1, -1);
      continue;
    }
    if (n <= 0) end_of_input();
    for (ssize_t i = 0; i < n; ++i) {
      take_key(typed[i]);
      if (quit_requested) end_program("Program exit", 0);
    }
  }
}

// A terminal in key mode reads 0 or EIO only once it has hung up, and a program whose
// terminal hangs up ends by SIGHUP, whichever notices first: the watcher or this thread.
// Under nohup the hang-up is an end of input like that of a file or a pipe.
void tolvar::end_of_input() {
  const pid_t foreground = keyboard_is_terminal ? tcgetpgrp(0) : -1;
  if (foreground > 0 && foreground != getpgrp()) {
    sleep_for_ms(100);  // a read from the background, refused: not an end
    return;
  }
  if (keyboard_is_terminal && !ignored_at_start(SIGHUP)) end_by_signal(SIGHUP);
  end_program("Program exit", 0);
}

// The interpreter decides what a key means; carrying it out, with the line printed before
// the command, is the controller's.
void tolvar::take_key(char byte) {
  const k2term::key_effect effect = keys.take(byte);
  if (effect.quit) {
    quit_requested = true;
    return;
  }
  if (!effect.line.empty()) print_line(std::string(effect.line));
  if (!effect.command.empty()) send(effect.command);
  if (effect.reverse_mode) reverse_mode();
  if (effect.show_vfos) vfo_dd();
}

void tolvar::reverse_mode() {
  std::string mode;
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    mode = store.MD;
  }
  const std::string_view command = k2term::reverse_command(mode);
  if (!command.empty()) send(command);
}
