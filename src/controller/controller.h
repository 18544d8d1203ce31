// The controller: turns the operator's keys into the radio's commands and the radio's reports
// into status lines. Its two loops run on the keyboard thread and the receive thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "controller/key_interpreter.h"
#include "controller/keyboard_cw.h"
#include "controller/radio_watch.h"
#include "controller/reply_store.h"
#include "service/station_summary.h"

namespace k2term {

class console;
class morse_sender;
class serial_line;
class terminal_mode;
class ways_out;

/// The radio must report every change by itself (AI2) in the extended command set (K22):
/// the program never asks for frequencies, VFO roles or the mode. Sent first on every line.
inline constexpr std::string_view first_command = "AI2;K22;";

/// What goes on the line first when the operator starts k2term at the radio: first_command,
/// then the start-up sequence, each its own text. It sets the power, tunes VFO A, clears the
/// offset and selects filter 1.
std::span<const std::string_view> greeting();

/// What goes first on a line that came back, on a radio that was switched off and on, and at
/// the start with nobody at the keys: first_command, then questions only. A USB glitch or a
/// service's restart must change nothing on the radio: its frequencies, mode, filter, power and
/// offset are asked for, not set.
std::span<const std::string_view> quiet_greeting();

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

  /// Receive thread body: takes replies off the line for the life of the program, brings the
  /// line back when the device goes away and returns, and tells a radio that does not answer.
  [[noreturn]] void receive_loop();

  /// With nobody at the keys (--headless), the radio's state is checked all the time, not only
  /// while a network client relies on it. Set before the receive loop starts.
  void serve_without_keys() { checked_always_.store(true); }

  /// True while the radio answers nothing (see radio_watch), from any thread.
  bool radio_silent() const { return silent_.load(); }

  /// How many network clients are connected, from the network port's thread.
  void clients_connected(std::size_t count);

  /// Called on the receive thread whenever the radio's condition changes (answering, silent,
  /// the line lost): for the service's status. Set before the receive loop starts.
  void on_condition(std::function<void(radio_state)> told) { condition_told_ = std::move(told); }

  /// Called on every turn of the receive loop, which then sleeps at most period between turns:
  /// the service's watchdog. Set before the receive loop starts.
  void on_turn(std::function<void()> turn, std::optional<std::chrono::milliseconds> period) {
    turn_ = std::move(turn);
    turn_period_ = period;
  }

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
  void act(const radio_watch::actions& what, radio_watch::clock::time_point now);
  void greet_again(radio_watch::clock::time_point now);
  void forget_what_the_radio_said();
  void tell_condition(radio_state now);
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

  // The receive thread's own.
  radio_watch watch_;
  bool follow_filter_ = false;  // the next filter report sets where the filter key goes on
  std::optional<radio_state> told_;
  std::function<void(radio_state)> condition_told_;
  std::function<void()> turn_;
  std::optional<std::chrono::milliseconds> turn_period_;

  // Shared with the other threads.
  std::atomic<bool> checked_always_{false};
  std::atomic<std::size_t> clients_{0};
  std::atomic<int> reported_filter_{0};
  std::atomic<bool> silent_{false};  // for the keyboard thread: 0 none, else 1 to 4
};

}  // namespace k2term
