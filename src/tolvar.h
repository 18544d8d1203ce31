// The controller: the one object that the receive thread and the keyboard thread share. It
// turns keys into the radio's commands and the radio's replies into status lines.
#pragma once

#include <termios.h>

#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "console.h"
#include "controller/key_interpreter.h"
#include "reply_store.h"
#include "serial_line.h"

/// The radio must report every change by itself (AI2) in the extended command set (K22):
/// the program never asks for frequencies, VFO roles or the mode. Sent first on every line.
inline constexpr std::string_view first_command = "AI2;K22;";

/// The controller. main makes exactly one; both worker threads run their loops on it.
///
/// Shared state and its guards, all in one place:
///  - `store` holds the radio's replies under its own guard; the displays copy out of it.
///  - `screen` writes every status line whole under its guard.
///  - `line` lets one command at a time onto the serial line.
///  - `terminal_guard` serialises switching key mode on and off between the keyboard
///    thread and the signal watcher.
/// Everything else belongs to one thread: the key interpreter `keys` and CMD to the keyboard
/// thread, rxdata and temp to the receive thread.
class tolvar {
 private:
  termios stored_settings{};
  k2term::key_interpreter keys;
  [[maybe_unused]] int modenum;  // the radio's mode as first assumed; nothing reads it
  [[maybe_unused]] void* d_arg;  // the constructor's argument, null here; nothing reads it
  char CMD[30] = {};
  void cmd(const char* text, int descriptor);
  double akhz_d = 0;  // guarded by store.guard: both threads run the frequency display
  double bkhz_d = 0;

 public:
  /// Keyboard thread body: reads keys from standard input until the quit sequence or the
  /// end of input, then ends the process. Never returns.
  void* chk4cmd();
  /// Sends the start-up sequence that follows first_command.
  void bootup();
  /// Prints the S-meter line from BG.
  void s_meter();
  /// Switches standard input into key mode: no line editing, no echo, a byte at a time,
  /// and no output flow control, so Ctrl-S cannot freeze the status lines and the quit.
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

  /// Feeds one byte from the keyboard through the key interpreter and carries out what it
  /// calls for, as chk4cmd does for each byte it reads.
  void take_key(char byte);
  /// True once the quit sequence has been typed; chk4cmd then ends the program.
  bool quit_pending() const { return quit_requested; }
  /// Sends the program's lines to out instead of standard output.
  void set_output(std::ostream& out);
  /// Signal watcher body: gives the terminal and the device back on the signals that end
  /// the process, and the terminal on a stop, putting key mode back when it continues.
  /// Never returns.
  void* watch_signals();
  /// Prints one line whole, never mixed with a line of the other thread.
  void print_line(const std::string& line);
  /// Ends the process with status after printing last_line and giving the terminal and
  /// the device back. No line of another thread follows last_line, and no destructor runs.
  [[noreturn]] void end_program(const std::string& last_line, int status);
  /// Ends the process as sig would, after giving the terminal and the device back.
  [[noreturn]] void end_by_signal(int sig);

  std::string* rxdata = nullptr;
  std::string temp;
  /// Address of main's serial descriptor. Its number never changes, so reading it needs
  /// no guard; `line` owns what it refers to.
  int* fd = nullptr;
  /// The serial line's owner, made by main once the line is open.
  serial_line* line = nullptr;
  /// The reply store: the newest data of every reply word.
  reply_store store;
  /// Where the status lines go.
  console screen;
  /// Prints the VFO frequencies with their receive and transmit roles.
  void vfo_dd();

 private:
  void send(std::string_view text);
  void reverse_mode();
  std::string vfo_lines_locked();
  void regain_line(class commport& comm);
  void end_of_input();
  void apply_key_mode_locked();
  void restore_terminal_locked();
  void resume_key_mode();
  void give_back();

  std::mutex terminal_guard;
  termios key_settings{};
  bool key_mode_wanted = false;   // set_keypress ran and reset_keypress has not
  bool key_mode_applied = false;  // the terminal is in key mode now
  bool keyboard_is_terminal = false;
  bool quit_requested = false;
};

/// Entry of the receive thread: runs queryrig on the controller This.
void* queryrig_wrapper(void* This);
/// Entry of the keyboard thread: runs chk4cmd on the controller This.
void* chk4cmd_wrapper(void* This);
/// Entry of the signal watcher thread: runs watch_signals on the controller This.
void* watch_signals_wrapper(void* This);
