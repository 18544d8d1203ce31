// The real k2term as the station's service, on the simulated K2: with nobody at the keys it
// serves until a signal ends it, and neither its start, nor a line that comes back, nor a
// radio switched off and on changes anything on the radio; a radio that does not answer is
// told; and the service manager, a real datagram socket here, hears that it is ready, how the
// station is, and that its loops run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network_rig.h"
#include "notify_socket.h"
#include "rig.h"
#include "sim/server.h"

namespace {

using k2rig::in;
using namespace k2term_e2e;
using namespace std::chrono_literals;
using input = k2rig::process_options::input;

// What an operator can change on the radio and a greeting must leave as it found it.
struct settings {
  std::int64_t vfo_a_hz;
  int power;
  int rit_offset_hz;
  bool rit_on;
  int filter;
  bool operator==(const settings&) const = default;
};

settings settings_of(k2sim::server& radio) {
  const k2sim::radio_state s = radio.state();
  return {s.vfo_a_hz, s.power, s.rit_offset_hz, s.rit_on, s.filter};
}

std::string shown(const settings& s) {
  return "VFO A " + std::to_string(s.vfo_a_hz) + " Hz, power " + std::to_string(s.power) +
         ", RIT " + std::to_string(s.rit_offset_hz) + (s.rit_on ? " on" : " off") + ", filter " +
         std::to_string(s.filter);
}

// The operator's radio as a service finds it at 3 a.m.: not where the seed's start-up leaves it.
void set_by_the_operator(k2sim::server& radio) {
  radio.operate([](k2sim::radio& k2) {
    std::string said;
    for (const char* command : {"FA00014074000", "PC080", "RT1", "RU", "RU", "FW00003"}) {
      said += k2.execute(command);
    }
    return said;
  });
}

std::unique_ptr<k2rig::k2term_process> start_headless(k2sim::server& radio, int& port,
                                                      input stdin_from,
                                                      std::vector<std::string> env = {}) {
  k2rig::process_options options;
  options.args = {"--headless"};
  options.stdin_from = stdin_from;
  options.env = std::move(env);
  return start_listening(radio.slave_path(), port, options);
}

// With nobody at the keys, standard input /dev/null or closed: the program reads no key and
// changes nothing on the radio, serves until SIGTERM, and then unkeys the radio and gives the
// device back.
TEST(Headless, ServesUntilSigtermChangingNothingOnTheRadioThenUnkeysAndGivesTheDeviceBack) {
  for (const input stdin_from : {input::null, input::closed}) {
    SCOPED_TRACE(stdin_from == input::null ? "standard input /dev/null" : "standard input closed");
    k2sim::server radio({.fast = false});
    radio.start();
    set_by_the_operator(radio);
    const settings before = settings_of(radio);
    int port = 0;
    auto k2term = start_headless(radio, port, stdin_from);
    connection client(port);
    EXPECT_EQ(client.ask("f"), "14074000\n");
    EXPECT_EQ(settings_of(radio), before) << "now " << shown(settings_of(radio));
    EXPECT_EQ(radio.state().report_mode, 2);

    // The end of its input was no way out: it still serves.
    std::this_thread::sleep_for(500ms);  // long enough for an end of input to have been taken
    EXPECT_EQ(client.ask("T 1"), "RPRT 0\n");
    ASSERT_TRUE(eventually([&] { return radio.state().transmitting; }));
    k2term->kill(SIGTERM);
    const k2rig::exit_status s = k2term->wait_exit(in());
    EXPECT_TRUE(s.signaled && s.signal == SIGTERM) << k2rig::describe(s);
    EXPECT_TRUE(eventually([&] { return !radio.state().transmitting; }))
        << "the service ended with the radio keyed";
    const auto lines = k2term->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Program exit"), 0) << k2term->stdout_text();
    radio.stop();
  }
}

// A service that serves nobody is a mistake in its options: it is refused at once.
TEST(Headless, WithoutAPortToServeIsBadUsage) {
  k2rig::process_options options;
  options.args = {"--headless", "/dev/null"};
  options.stdin_from = input::null;
  k2rig::k2term_process k2term(options);
  const k2rig::exit_status s = k2term.wait_exit(in());
  EXPECT_TRUE(s.exited && s.code == 2) << k2rig::describe(s);
  EXPECT_NE(k2term.stderr_text().find("--headless serves nobody without --listen or --keyer"),
            std::string::npos)
      << k2term.stderr_text();
  EXPECT_EQ(k2term.stdout_text(), "");
}

// A USB glitch: the line comes back, and the radio is only asked what it has. Its VFO, power,
// offset and filter stay the operator's, and the filter key goes on from the filter the radio
// reports.
TEST(Headless, ALineThatComesBackIsOnlyAskedAndTheFilterKeyFollowsTheRadio) {
  k2sim::server radio({.fast = false});
  const std::string link =
      (std::filesystem::temp_directory_path() / ("k2term-back-" + std::to_string(::getpid())))
          .string();
  radio.create_symlink(link);
  radio.start();
  command_log line(radio);
  k2rig::process_options options;
  options.args = {link};
  k2rig::k2term_process k2term(options);
  ASSERT_TRUE(k2term.wait_for_key_mode(in()));
  // The start-up's sets are carried out before the operator sets the radio his way.
  const auto startup = static_cast<std::uint64_t>(
      std::count(k2rig::kStartupCommands.begin(), k2rig::kStartupCommands.end(), ';'));
  ASSERT_TRUE(eventually([&] { return radio.traffic().commands_received >= startup; }));
  set_by_the_operator(radio);
  const settings before = settings_of(radio);

  const std::size_t lost_at = k2term.lines().size();
  radio.vanish(/*come_back=*/true);
  ASSERT_TRUE(k2term.wait_for_line("Port initialized", in(), lost_at)) << k2term.stdout_text();
  // Its answers are in once the display shows VFO A where the operator left it.
  ASSERT_TRUE(k2term.wait_for_line_matching(
      [](const std::string& l) { return l.starts_with("14074.00 Khz"); }, in(), lost_at))
      << k2term.stdout_text();
  EXPECT_EQ(settings_of(radio), before) << "now " << shown(settings_of(radio));

  // The filter the radio reports, once its line is out.
  ASSERT_TRUE(k2term.wait_for_line_matching(
      [](const std::string& l) { return l.ends_with(" Hz filter"); }, in(), lost_at))
      << k2term.stdout_text();
  line.take();
  k2term.send_keys("f");  // filter 3 is the radio's: the key goes on to 4
  EXPECT_TRUE(eventually([&] {
    const auto seen = line.seen();
    return std::find(seen.begin(), seen.end(), "FW00004") != seen.end();
  })) << "the filter key did not go on from the radio's filter: "
      << [&] {
           std::string all;
           for (const auto& c : line.seen()) all += c + ";";
           return all;
         }();
  k2term.send_keys("\x1bx");
  EXPECT_TRUE(k2term.wait_exit(in()).exited);
  radio.stop();
  std::filesystem::remove(link);
}

// A radio that answers nothing is told, with what to look at, and so is its first answer.
TEST(SilentRadio, IsToldAfterThreeSecondsAndItsAnswerToo) {
  k2rig::serial_line line;
  k2rig::k2term_process k2term({line.path()});
  ASSERT_EQ(line.read_exact(k2rig::kStartupCommands.size(), in()), k2rig::kStartupCommands);
  const auto silent = k2term.wait_for_line_matching(
      [](const std::string& l) { return l.starts_with("Radio silent: no answer for 3 s"); }, in());
  ASSERT_TRUE(silent) << k2term.stdout_text();
  const std::string told = k2term.lines()[*silent];
  for (const char* cause : {"cable", "4800 baud", "computer interface"}) {
    EXPECT_NE(told.find(cause), std::string::npos) << told;
  }
  line.write("MD3;");
  EXPECT_TRUE(k2term.wait_for_line("Radio answering", in(), *silent)) << k2term.stdout_text();
  EXPECT_TRUE(k2term.wait_for_line("CW", in(), *silent)) << k2term.stdout_text();
  k2term.send_keys("\x1bx");
  EXPECT_TRUE(k2term.wait_exit(in()).exited);
}

// The radio switched off (PS0) and on again comes back reporting nothing by itself (AI0), and
// the operator may have retuned it meanwhile. While a client relies on it, k2term notices,
// greets it again and answers from what it says now; while it is off, reads are errors.
TEST(SilentRadio, ARadioSwitchedOffAndOnIsNoticedAndAskedAgain) {
  k2sim::server radio({.fast = false});
  radio.start();
  int port = 0;
  auto k2term = start_listening(radio.slave_path(), port);
  connection client(port);
  EXPECT_EQ(client.ask("f"), "7040010\n");
  EXPECT_EQ(client.ask("\\get_powerstat"), "1\n");

  radio.switch_power(false);
  EXPECT_TRUE(k2term->wait_for_line_matching(
      [](const std::string& l) { return l.starts_with("Radio silent"); }, in(15s)))
      << k2term->stdout_text();
  EXPECT_TRUE(client.ask("f").starts_with("RPRT -")) << "an old figure for a radio that is off";
  EXPECT_EQ(client.ask("\\get_powerstat"), "0\n");

  radio.switch_power(true);
  radio.operate([](k2sim::radio& k2) { return k2.execute("FA00021060000"); });
  EXPECT_TRUE(eventually([&] { return client.ask("f") == "21060000\n"; }, in(15s)))
      << k2term->stdout_text();
  EXPECT_EQ(client.ask("\\get_powerstat"), "1\n");
  EXPECT_TRUE(eventually([&] { return radio.state().report_mode == 2; }, in(15s)))
      << "the radio was not told to report again\n"
      << k2term->stdout_text();
  radio.stop();
}

// Under systemd: READY=1 only once the port takes clients; STATUS follows the radio, the line
// and the clients; with a watchdog, WATCHDOG=1 comes at least at the interval asked for.
TEST(ServiceManager, HearsReadyTheStationAndTheWatchdog) {
  k2rig::notify_socket manager;
  k2sim::server radio({.fast = false});
  const std::string link =
      (std::filesystem::temp_directory_path() / ("k2term-svc-" + std::to_string(::getpid())))
          .string();
  radio.create_symlink(link);
  radio.start();
  int port = 0;
  k2rig::process_options options;
  options.args = {"--headless"};
  options.stdin_from = input::null;
  options.env = {manager.environment(), "WATCHDOG_USEC=2000000"};
  auto k2term = start_listening(link, port, options);

  std::vector<k2rig::notification> before_ready;
  ASSERT_TRUE(manager.next_with("READY=1", in(), &before_ready));
  connection client(port);  // accepted now, not only queued
  EXPECT_FALSE(client.ask("f").starts_with("RPRT"));
  EXPECT_TRUE(manager.next_with("STATUS=Radio answering, 1 client", in()));

  radio.vanish(/*come_back=*/true);
  std::vector<k2rig::notification> heard;
  const auto said = [&] {
    std::string text;
    for (const auto& n : heard) text += n.text + "\n";
    return text;
  };
  // The status is the station as it is now: a line back before the notice went out shows
  // only what came after the loss, the radio not yet answering on the new line.
  EXPECT_TRUE(manager.next_that(
      [](const k2rig::notification& n) {
        return n.has("STATUS=Serial port lost, 1 client") ||
               n.has("STATUS=Waiting for the radio, 1 client");
      },
      in(), &heard))
      << said();
  EXPECT_TRUE(manager.next_with("STATUS=Radio answering, 1 client", in(), &heard)) << said();

  radio.switch_power(false);
  EXPECT_TRUE(manager.next_with("STATUS=Radio silent, 1 client", in(20s)));

  // Two seconds of watchdog: beats keep coming, each well within the interval's bound.
  int beats = 0;
  while (beats < 4 && manager.next_with("WATCHDOG=1", in(5s))) ++beats;
  EXPECT_EQ(beats, 4);
  k2term->kill(SIGTERM);
  k2term->wait_exit(in());
  radio.stop();
  std::filesystem::remove(link);
}

}  // namespace
