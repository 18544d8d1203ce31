// The transmitter and the places where a way out, a stalled terminal and a stop meet: a client's
// keying that comes while the program is on its way out, a terminal that takes nothing while a
// client holds the radio keyed, and Ctrl-Z while it does. The real k2term on the simulated K2,
// with standard output a pipe nobody reads and, for the stop, a job-control shell in tmux.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hamlib_tool.h"
#include "network_rig.h"
#include "rig.h"
#include "sim/server.h"
#include "tmux_session.h"

namespace {

using k2rig::in;
using namespace k2term_e2e;
using namespace std::chrono_literals;

bool receiving(k2sim::server& radio) {
  return eventually([&] { return !radio.state().transmitting; });
}

// Standard output a pipe nobody reads, with 64 KiB of status lines waiting behind it: F1 two
// thousand times, each a VFO display.
std::unique_ptr<k2rig::k2term_process> start_with_stalled_output(k2sim::server& radio, int& port,
                                                                 std::vector<std::string> args) {
  k2rig::process_options options;
  options.args = std::move(args);
  options.stdout_pipe_size = 4096;
  auto k2term = start_listening(radio.slave_path(), port, options);
  EXPECT_TRUE(k2term->wait_for_key_mode(in()));
  connection client(port);
  EXPECT_FALSE(client.ask("f").starts_with("RPRT"));  // the radio has reported its VFOs
  k2term->pause_output(true);
  std::string keys;
  for (int i = 0; i < 2000; ++i) keys += "\x1bOP";
  k2term->send_keys(keys);
  EXPECT_TRUE(eventually([&] { return k2term->output_waiting() > 0; }));
  return k2term;
}

// A client's T 1 that comes while the program is on its way out, behind a terminal that takes
// nothing, must not reach the radio: the way out decides whether to unkey once, and nothing
// may key the radio after that.
TEST(WayOut, NothingKeysTheRadioOnceTheWayOutHasBegun) {
  for (const auto delay : {10ms, 20ms, 30ms, 40ms, 50ms}) {
    SCOPED_TRACE("T 1 " + std::to_string(delay.count()) + " ms after ESC x");
    k2sim::server radio({.fast = false});
    radio.start();
    command_log line(radio);
    int port = 0;
    auto k2term = start_with_stalled_output(radio, port, {});
    connection client(port);
    k2term->send_keys("\x1bx");
    std::this_thread::sleep_for(delay);  // the scenario itself: a client a moment late
    client.send("T 1\n");
    const bool ended = k2term->wait_ended(in(3s));
    EXPECT_TRUE(ended) << "the way out did not end";
    if (!ended) k2term->kill(SIGKILL);
    k2term->pause_output(false);
    const k2rig::exit_status s = k2term->wait_exit(in());
    EXPECT_TRUE(s.exited && s.code == 0) << k2rig::describe(s);
    settle(radio, line);
    EXPECT_FALSE(radio.state().transmitting) << "k2term ended with the radio keyed";
    radio.stop();
  }
}

// A terminal that takes nothing holds up no client and no unkey: a client that keyed the radio
// and left has it unkeyed, and one that stays is cut off at the time-out, as they would be
// with a terminal that reads.
TEST(WayOut, AStalledTerminalHoldsUpNoUnkey) {
  const struct {
    const char* name;
    bool leaves;
  } cases[] = {{"the client leaves", true}, {"the time-out", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    k2sim::server radio({.fast = false});
    radio.start();
    int port = 0;
    auto k2term = start_with_stalled_output(radio, port, {"--tx-timeout=2"});
    auto client = std::make_unique<connection>(port);
    EXPECT_EQ(client->ask("T 1"), "RPRT 0\n") << "the port waited for the terminal";
    EXPECT_TRUE(eventually([&] { return radio.state().transmitting; }));
    if (c.leaves) client.reset();
    EXPECT_TRUE(receiving(radio)) << "still keyed, the port held up behind the terminal";
    if (!c.leaves) {
      EXPECT_EQ(client->ask("t"), "0\n");
    }
    k2term->kill(SIGKILL);
    radio.stop();
  }
}

// Ctrl-Z while a client holds the radio keyed: a stopped program can time nothing out and
// notice no client leaving, so it unkeys the radio before it stops, and tells the operator when
// it is back in the foreground. A transmission the operator started on the radio itself is his.
TEST(WayOut, CtrlZUnkeysWhatAClientKeyedAndTellsTheOperatorOnFg) {
  if (!k2rig::tmux_installed()) {
    GTEST_SKIP() << "tmux is not installed; install it to run the Ctrl-Z test";
  }
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("k2term-stop-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  const struct {
    const char* name;
    bool by_client;
  } cases[] = {{"a client keyed it", true}, {"the operator keyed it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    k2sim::server radio({.fast = false});
    radio.start();
    command_log line(radio);
    k2rig::tmux_session shell(dir + "/tmux-" + std::to_string(c.by_client) + ".sock", "k2");
    ASSERT_TRUE(k2rig::start_shell(shell));
    const pid_t sh = static_cast<pid_t>(std::atoi(shell.query("#{pane_pid}").c_str()));
    const int port = hamlib_test::free_loopback_port();
    shell.type_line(std::string("'") + K2TERM_BINARY + "' " + listen_option(port) +
                    " --tx-timeout=2 " + radio.slave_path());
    pid_t k2 = -1;
    ASSERT_TRUE(eventually([&] { return (k2 = k2rig::child_of(sh)) > 0; }));
    ASSERT_TRUE(eventually([&] {
      return shell.screen().find("Port initialized") != std::string::npos;
    })) << shell.scrollback();
    connection client(port);
    ASSERT_FALSE(client.ask("f").starts_with("RPRT"));
    if (c.by_client) {
      ASSERT_EQ(client.ask("T 1"), "RPRT 0\n");
    } else {
      radio.operate([](k2sim::radio& k2) { return k2.execute("TX"); });
    }
    ASSERT_TRUE(eventually([&] { return radio.state().transmitting; }));

    shell.key("C-z");
    ASSERT_TRUE(eventually([&] { return k2rig::process_state(k2) == 'T'; })) << shell.scrollback();
    if (c.by_client) {
      EXPECT_TRUE(receiving(radio)) << "the stopped program left the radio keyed";
    } else {
      // Longer than the time-out: a stopped program did not end the operator's transmission.
      std::this_thread::sleep_for(2500ms);
      EXPECT_TRUE(radio.state().transmitting);
    }

    const std::size_t seen_before = shell.scrollback().size();
    shell.type_line("fg");
    ASSERT_TRUE(eventually([&] { return k2rig::process_state(k2) != 'T'; }));
    const std::string told = "Transmit: k2term was stopped: unkeyed";
    if (c.by_client) {
      EXPECT_TRUE(eventually([&] {
        return shell.scrollback().find(told, seen_before) != std::string::npos;
      })) << shell.scrollback();
      EXPECT_EQ(client.ask("t"), "0\n");
    } else {
      EXPECT_EQ(client.ask("t"), "1\n");
      EXPECT_EQ(shell.scrollback().find(told), std::string::npos) << shell.scrollback();
    }
    shell.tmux({"send-keys", "-t", "k2", "-H", "1b", "78"});  // ESC x
    EXPECT_TRUE(eventually([&] { return k2rig::process_state(k2) == 0; })) << shell.scrollback();
    radio.stop();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
