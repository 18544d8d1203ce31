#include "controller/controller.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "base/quiet_thread.h"
#include "base/radio_modes.h"
#include "controller/console.h"
#include "controller/key_commands.h"
#include "controller/signals.h"
#include "controller/status_display.h"
#include "controller/terminal_mode.h"
#include "controller/ways_out.h"
#include "line/serial_device.h"
#include "line/serial_line.h"

namespace k2term {

namespace {

// first_command, then what follows it when the operator starts k2term at the radio.
constexpr std::string_view greeting_texts[] = {first_command, "PC050;", "UP1;", "RC;", "DS;",
                                               "FW00001;",    "GT;",    "NB;",  "KS;"};

// first_command, then the questions whose answers the displays, the keys and the network port
// would otherwise have only from the radio's next reports. The transmit VFO comes last, since
// its report shows the VFO display.
constexpr std::string_view quiet_greeting_texts[] = {first_command, "FA;", "FB;", "FR;", "FT;",
                                                     "MD;",         "FW;", "GT;", "NB;", "KS;"};

void sleep_for_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::span<const std::string_view> greeting() {
  return greeting_texts;
}

std::span<const std::string_view> quiet_greeting() {
  return quiet_greeting_texts;
}

controller::controller(serial_line& line, console& screen, terminal_mode& terminal)
    : line_(line), screen_(screen), terminal_(terminal) {}

void controller::print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  screen_.print(line);
}

void controller::send(std::string_view command) {
  if (line_.write_command(command) == serial_line::sent::stalled) {
    print_line("Serial port stalled: " + std::string(command) + " not sent");
  }
}

// ---- Keys -------------------------------------------------------------------------------

[[noreturn]] void controller::keyboard_loop(ways_out& exits) {
  name_this_thread("keys");
  char keys[64];
  for (;;) {
    const ssize_t n = ::read(0, keys, sizeof keys);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd input{0, POLLIN, 0};
      ::poll(&input, 1, -1);
      continue;
    }
    if (n <= 0) end_of_input(exits);
    for (ssize_t i = 0; i < n; ++i) {
      take_key(keys[i]);
      if (quit_pending_) exits.end_program("Program exit", 0);
    }
  }
}

// A terminal in key mode reads 0 or EIO only once it has hung up, and a program whose
// terminal hangs up ends by SIGHUP, whichever notices first: the watcher or this thread.
// Under nohup the hang-up is an end of input like that of a file or a pipe.
void controller::end_of_input(ways_out& exits) {
  if (terminal_.in_background()) {
    terminal_.wait_for_foreground();  // a read from the background, refused: not an end
    return;
  }
  if (terminal_.is_terminal() && !ignored_at_start(SIGHUP)) exits.end_by_signal(SIGHUP);
  exits.end_program("Program exit", 0);
}

void controller::take_key(char byte) {
  if (const int filter = reported_filter_.exchange(0); filter != 0) keys_.follow_filter(filter);
  const key_effect effect = keys_.take(byte);
  if (effect.entry_changed) show_entry();
  if (!effect.line.empty()) print_line(effect.line);
  if (!effect.command.empty()) send(effect.command);
  if (effect.reverse_mode) {
    std::string mode;
    {
      const std::lock_guard<std::mutex> lock(store.guard);
      mode = store.MD;
    }
    if (const std::string_view command = reverse_command(mode); !command.empty()) send(command);
  }
  if (effect.show_vfos) show_vfos();
  if (effect.action != key_action::none) act_on(effect);
  if (effect.quit) quit_pending_ = true;
}

// ---- The console's own keys ---------------------------------------------------------------

void controller::use_morse_sender(morse_sender& sender, bool running) {
  cw_ = std::make_unique<keyboard_cw>(sender, screen_, running);
}

void controller::print_lines(std::string_view text) {
  if (!text.empty()) print_line(text);
}

void controller::act_on(const key_effect& effect) {
  switch (effect.action) {
    case key_action::help:
      return show_help();
    case key_action::cw_start:
      return start_cw_typing();
    case key_action::cw_end:
      if (cw_) print_lines(cw_->end());
      return print_line("CW typing ended");
    case key_action::cw_text:
      return type_cw(effect.text);
    case key_action::cw_take_back:
      if (cw_) cw_->take_back();
      return;
    case key_action::cw_stop:
      if (cw_) print_lines(cw_->stop());
      return;
    case key_action::cw_faster:
    case key_action::cw_slower: {
      if (!cw_) return;
      std::optional<int> reported;
      {
        const std::lock_guard<std::mutex> lock(store.guard);
        int wpm = 0;
        if (read_int(store.KS, wpm)) reported = wpm;
      }
      const int step = effect.action == key_action::cw_faster ? 2 : -2;
      return print_line(cw_->change_speed(step, reported));
    }
    default:
      return ask_radio(effect.action, effect.hz);
  }
}

// The command goes with a query behind it, whose answer makes the key's status line; the
// answer is awaited before the command goes, for the radio may answer at once. A key pressed
// again before its answer has come steps or switches from what it set, not from the report.
void controller::ask_radio(key_action action, std::int64_t hz) {
  key_request request;
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    const auto now = key_answers::clock::now();
    asked_data asked;
    std::erase_if(asked_,
                  [&](const auto& set) { return !store.answers.awaits(set.second.second, now); });
    for (const auto& [word, set] : asked_) asked.emplace(word, set.first);
    request = request_for_locked(action, hz, store, asked);
    if (request.commands.empty()) return;
    if (!request.sets_word.empty()) {
      asked_[request.sets_word] = {request.sets_data, std::string(request.answer)};
    }
    if (!request.answer.empty()) {
      store.answers.expect(request.answer, request.kind, request.name, store.refusals_locked(),
                           now);
    }
  }
  send(request.commands);
}

void controller::show_entry() {
  const std::string_view typed = keys_.entry();
  if (typed.empty()) return screen_.set_prompt("");
  std::string prompt;
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    prompt = store.FR == "1" ? "Frequency for VFO B: " : "Frequency for VFO A: ";
  }
  prompt += typed;
  if (const std::string_view unit = typed_unit(typed); !unit.empty()) {
    prompt += ' ';
    prompt += unit;
  }
  screen_.set_prompt(prompt);
}

void controller::show_help() {
  const std::optional<int> wpm = cw_ ? cw_->speed() : std::nullopt;
  std::string text = key_help();
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    text += radio_state_locked(store, keys_.tuning_step(), wpm);
  }
  screen_.print(text);
}

void controller::start_cw_typing() {
  if (!cw_) {
    keys_.leave_cw_typing();
    return print_line("CW typing is not available");
  }
  if (const std::string why = cw_->begin(); !why.empty()) {
    keys_.leave_cw_typing();
    return print_line("CW typing is not available: " + why);
  }
  print_line(
      "CW typing: printable keys go to the radio's keyer; Ctrl-D leaves, Ctrl-X stops, "
      "Page Up and Down change the speed");
  // Text is sent only in CW: a radio that has not told its mode yet is asked.
  bool mode_known = false;
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    int digit = 0;
    mode_known = read_int(store.MD, digit) && mode_of_digit(digit);
  }
  if (!mode_known) send("MD;");
}

void controller::type_cw(char c) {
  if (!cw_) return;
  std::string other_mode;
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    int digit = 0;
    if (read_int(store.MD, digit) && digit != 3 && digit != 7) {
      if (const auto mode = mode_of_digit(digit)) other_mode = mode->screen_name;
    }
  }
  print_lines(cw_->type(c, other_mode));
}

// ---- Replies ----------------------------------------------------------------------------

[[noreturn]] void controller::receive_loop() {
  name_this_thread("radio");
  using clock = radio_watch::clock;
  if (line_.up()) {
    watch_.greeted(clock::now());
    tell_condition(radio_state::waiting);
  }
  for (;;) {
    if (turn_) turn_();
    auto now = clock::now();
    watch_.keep_checking(checked_always_.load() || clients_.load() > 0, now);
    std::optional<clock::time_point> until = watch_.deadline();
    if (turn_period_) until = until ? std::min(*until, now + *turn_period_) : now + *turn_period_;
    const serial_line::reading got = line_.next_reply_until(until);
    now = clock::now();
    if (got.what == serial_line::reading::reply) {
      act(watch_.heard(now), now);
      tell_condition(radio_state::answering);
      on_reply(got.text);
    } else if (got.what == serial_line::reading::lost) {
      watch_.lost();
      tell_condition(radio_state::lost);
      regain_line();
      continue;
    }
    act(watch_.due(now), now);
    if (watch_.silent()) tell_condition(radio_state::silent);
  }
}

void controller::clients_connected(std::size_t count) {
  const std::size_t before = clients_.exchange(count);
  // A first client relies on the radio's reports: the receive loop looks at its checks again.
  if ((before == 0) != (count == 0)) line_.wake_reader();
}

void controller::tell_condition(radio_state now) {
  if (told_ == now) return;
  told_ = now;
  silent_.store(now == radio_state::silent);
  if (condition_told_) condition_told_(now);
}

// Everything stored is from before: the radio may have been retuned, or switched off and on, so
// nothing of it may be answered as the radio's word now. Later replies carry the next
// generation.
void controller::forget_what_the_radio_said() {
  const std::lock_guard<std::mutex> lock(store.guard);
  store.new_generation_locked();
}

// The radio's reports and the values it has, asked for again; nothing is set.
void controller::greet_again(radio_watch::clock::time_point now) {
  const serial_line::outcome greeted = line_.write_commands(quiet_greeting());
  if (greeted.result == serial_line::sent::stalled) {
    print_line("Serial port stalled: " + std::string(greeted.text) + " not sent");
  }
  follow_filter_ = true;
  watch_.greeted(now);
}

void controller::act(const radio_watch::actions& what, radio_watch::clock::time_point now) {
  if (what.forget || what.greet_again) forget_what_the_radio_said();
  if (!what.line.empty()) print_line(what.line);
  if (what.greet_again) greet_again(now);
  if (what.ask_reporting_mode) line_.write_command("AI;");
}

// Tries the same path about once a second, asleep in between. A line that was up is told lost
// once; one that never set up (generation 0) was told so at the start.
void controller::regain_line() {
  if (line_.generation() != 0) print_line("Serial port lost");
  for (;;) {
    // Whoever had the program key the transmitter asked before the loss, and may be gone: RX;
    // goes out first, before the greeting, so the radio stops transmitting at once (and takes
    // the greeting's sets, which it refuses while it transmits). It goes before the new
    // generation is stored: the holders forget their keying only once they see the new
    // generation, so the flag read here is still theirs.
    const std::string_view unkey = ways_out::unkeys_on_the_way_out() ? "RX;" : "";
    // A line that could not be set up at the start gets the start's greeting when it first
    // comes up: the radio has had none yet. Every later one only asks.
    const auto greeting = line_.generation() == 0 ? line_.start_greeting() : quiet_greeting();
    const serial_line::regained back = line_.try_regain(unkey, greeting);
    if (back.open.outcome == serial_line::opening::ready) {
      // Nothing from before the loss answers for the radio now: it may have been retuned.
      forget_what_the_radio_said();
      print_line("Port initialized");
      if (back.greeting.result == serial_line::sent::stalled) {
        print_line("Serial port stalled: " + std::string(back.greeting.text) + " not sent");
      }
      follow_filter_ = true;
      watch_.greeted(radio_watch::clock::now());
      tell_condition(radio_state::waiting);
      return;
    }
    sleep_for_ms(1000);
  }
}

void controller::on_reply(std::string_view reply) {
  if (reply == "?") {  // a command refused: the network port learns its sets' fate from it
    const std::lock_guard<std::mutex> lock(store.guard);
    store.put_refusal_locked();
    return;
  }
  if (reply.size() < 2) return;  // no whole command word
  const std::string_view word = reply.substr(0, 2);
  if (word == "AI" && reply.size() == 3) {
    act(watch_.reporting_mode(reply[2]), radio_watch::clock::now());
    return;
  }
  // The first filter report after a greeting that set no filter: the filter key goes on from
  // the filter the radio has.
  if (word == "FW" && follow_filter_ && reply.size() >= 7 && reply[6] >= '1' && reply[6] <= '4') {
    follow_filter_ = false;
    reported_filter_.store(reply[6] - '0');
  }
  std::string lines;
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    if (!store.put_locked(word, reply.substr(2))) return;
    lines = reply_lines_locked(store, word);
  }
  if (!lines.empty()) screen_.print(lines);
}

void controller::show_vfos() {
  std::string lines;
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    lines = vfo_display_locked(store);
  }
  screen_.print(lines);
}

}  // namespace k2term
