// The controller: turns the operator's keys into the radio's commands and the radio's reports
// into status lines. Its two loops run on the keyboard thread and the receive thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "controller/key_interpreter.h"
#include "controller/keyboard_cw.h"
#include "controller/reply_store.h"

namespace k2term {

class console;
class morse_sender;
class serial_line;
class terminal_mode;
class ways_out;

/// The radio must report every change by itself (AI2) in the extended command set (K22):
/// the program never asks for frequencies, VFO roles or the mode. Sent first on every line.
inline constexpr std::string_view first_command = "AI2;K22;";

/// What goes on every line before any other command: first_command, then the start-up
/// sequence, each its own text.
std::span<const std::string_view> greeting();

/// The controller. main makes exactly one.
///
/// Shared state and its guards, all in one place:
///  - `store` holds the radio's replies under its own guard; the displays copy out of it.
///  - the console writes every status line whole, in order.
///  - the serial line lets one command at a time onto the line.
///  - the terminal mode switches key mode on and off under its own guard.
/// The key interpreter belongs to the keyboard thread alone; the keyboard's CW has a guard of
/// its own, for the sender calls it back on its thread.
class controller {
 public:
  /// All three outlive the controller.
  controller(serial_line& line, console& screen, terminal_mode& terminal);
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  /// The newest data of every reply word.
  reply_store store;

  /// Keyboard thread body: reads keys from standard input until the quit sequence or the end
  /// of input, then ends the program through exits.
  [[noreturn]] void keyboard_loop(ways_out& exits);

  /// Receive thread body: takes replies off the line for the life of the program, and brings
  /// the line back when the device goes away and returns.
  [[noreturn]] void receive_loop();

  /// One byte from the keyboard, through the key interpreter, acted on.
  void take_key(char byte);

  /// CW typing sends through sender, which outlives the controller and is stopped before the
  /// controller goes. running: sender has been started; otherwise CW typing starts it when it
  /// is first used. Called before the keyboard thread starts. Without it, CW typing is told
  /// to be unavailable.
  void use_morse_sender(morse_sender& sender, bool running);

  /// True once the quit sequence has been typed.
  bool quit_pending() const { return quit_pending_; }

  /// Stores one reply (without its ";") under its command word and prints what it calls for.
  void on_reply(std::string_view reply);

  /// Prints the VFO frequencies with their receive and transmit roles.
  void show_vfos();

  /// Prints one status line.
  void print_line(std::string_view text);

 private:
  void send(std::string_view command);
  void regain_line();
  void end_of_input(ways_out& exits);
  void act_on(const key_effect& effect);
  void ask_radio(key_action action, std::int64_t hz);
  void show_entry();
  void show_help();
  void start_cw_typing();
  void type_cw(char c);
  void print_lines(std::string_view text);

  serial_line& line_;
  console& screen_;
  terminal_mode& terminal_;
  key_interpreter keys_;
  std::unique_ptr<keyboard_cw> cw_;
  // What the keys set and the radio has not answered yet: the word, its data as set, and the
  // word of the answer awaited. The keyboard thread's alone.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> asked_;
  bool quit_pending_ = false;
};

}  // namespace k2term
