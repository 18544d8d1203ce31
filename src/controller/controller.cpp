#include "controller/controller.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "base/quiet_thread.h"
#include "controller/console.h"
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
  if (effect.quit) quit_pending_ = true;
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
