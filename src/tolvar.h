// The controller: the one object that the receive thread and the keyboard thread share. It
// turns keys into the radio's commands and the radio's replies into status lines.
#pragma once

#include <termios.h>

#include <iosfwd>
#include <mutex>
#include <string>

/// The controller. main makes exactly one; both worker threads run their loops on it.
///
/// Shared state and its guards, all in one place:
///  - `guard` serialises the reply store fields that both threads use (FA, FB, FR, FT, MD),
///    the frequency display's akhz_d and bkhz_d, and every line written to the output, so
///    lines come out whole and a display's lines come out together.
///  - `line_guard` lets one command at a time onto the serial line, so two writers never
///    interleave the bytes of their commands.
///  - `terminal_guard` serialises switching key mode on and off between the keyboard
///    thread and the signal watcher.
/// Everything else belongs to one thread: the key interpreter's fields (ch, ch_value, p1,
/// p2, p3, tune_step, fil, CMD) to the keyboard thread, rxdata, temp and the other reply
/// fields to the receive thread.
class tolvar {
 private:
  termios stored_settings{};
  char ch = 0;
  int ch_value = 0;
  int tune_step;
  int fil;
  int p1 = 0;
  int p2 = 0;
  int p3 = 0;
  [[maybe_unused]] int modenum;
  [[maybe_unused]] void* d_arg;
  char CMD[30] = {};
  void cmd(const char* text, int fd);
  double akhz_d = 0;
  double bkhz_d = 0;

 public:
  /// Keyboard thread body: reads keys from standard input until the quit sequence or the
  /// end of input, then ends the process. Never returns.
  void* chk4cmd();
  /// Acts on the escape sequence held in p2 and p3.
  void cmd_parse();
  /// Returns the escape-sequence state to idle.
  void cmd_clear();
  /// Tunes VFO A up by the tuning step.
  void tune_up();
  /// Tunes VFO A down by the tuning step.
  void tune_down();
  /// Raises the tuning step, at most 4.
  void s_up();
  /// Lowers the tuning step, at least 1.
  void s_down();
  /// Sends the start-up sequence that follows "AI2;K22;".
  void bootup();
  /// Selects the next of the four filters.
  void filters();
  /// Prints the S-meter line from BG.
  void s_meter();
  /// Switches standard input into key mode: no line editing, no echo, a byte at a time.
  void set_keypress();
  /// Gives standard input back the settings it had before set_keypress.
  void reset_keypress();
  /// Makes a controller with tuning step 1, filter 1 and an empty reply store.
  explicit tolvar(void* arg);
  tolvar(const tolvar&) = delete;
  tolvar& operator=(const tolvar&) = delete;
  /// Stores one reply under its command word and prints what it calls for.
  void cmdparse(std::string rawcmd);
  /// Receive thread body: takes replies off the line for the life of the program, and
  /// brings the line back when the device goes away and returns. Never returns.
  void* queryrig();

  /// Feeds one byte from the keyboard through the key interpreter, as chk4cmd does for
  /// each byte it reads. Whitespace and NUL bytes are skipped, as a formatted read would.
  void take_key(char byte);
  /// True once the quit sequence has been typed; chk4cmd then ends the program.
  bool quit_pending() const { return quit_requested; }
  /// Sends the program's lines to out instead of standard output.
  void set_output(std::ostream& out);
  /// Signal watcher body: restores the terminal on the signals that end or stop the
  /// process, and puts key mode back when it continues. Never returns.
  void* watch_signals();
  /// Prints one line whole, never mixed with a line of the other thread.
  void print_line(const std::string& line);
  /// Ends the process with status after printing last_line and giving the terminal back.
  /// No line of another thread follows last_line, and no destructor runs.
  [[noreturn]] void end_program(const std::string& last_line, int status);

  std::string* rxdata = nullptr;
  std::string temp;
  int* fd = nullptr;
  /// The device path that main opened, for reopening it when it comes back.
  std::string port_path;
  std::string AN, BG, FA, FB, FR, FT, FW, GT, IF, KS, KY, LK, MD, NB, PA, PC, PS, RA, RT, SQ, XT;
  /// Prints the VFO frequencies with their receive and transmit roles.
  void vfo_dd();

 private:
  void emit_locked(const std::string& text);
  void send(const char* text);
  void dispatch_key(int code);
  void reverse_mode();
  void store_reply(const std::string& word, const std::string& data, bool& freq_update,
                   bool& meter);
  void filter_line_locked();
  void mode_line_locked();
  std::string vfo_lines_locked();
  void apply_key_mode_locked();
  void restore_terminal_locked();
  void resume_key_mode();
  void lose_line();
  void wait_for_line(class commport& comm);
  void write_startup_locked();

  std::mutex guard;
  std::mutex line_guard;
  std::mutex terminal_guard;
  std::ostream* out;
  termios key_settings{};
  bool key_mode_wanted = false;   // set_keypress ran and reset_keypress has not
  bool key_mode_applied = false;  // the terminal is in key mode now
  bool quit_requested = false;
};

/// Entry of the receive thread: runs queryrig on the controller This.
void* queryrig_wrapper(void* This);
/// Entry of the keyboard thread: runs chk4cmd on the controller This.
void* chk4cmd_wrapper(void* This);
/// Entry of the signal watcher thread: runs watch_signals on the controller This.
void* watch_signals_wrapper(void* This);

/// Blocks, in the calling thread and every thread it starts afterwards, the signals that
/// the watcher takes: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP and SIGCONT. Call it
/// before starting any thread. unblock_watched_signals undoes it when the watcher cannot
/// be started, so the signals keep their usual effect.
void block_watched_signals();
void unblock_watched_signals();

/// The keys and what they do, as --help, the README and the manual page show them.
const char* key_help();
