// No client, and no way out of k2term, leaves the transmitter keyed: the real k2term on the
// simulated K2 at the line's real pace, keyed by raw sockets and by the library's own client,
// with the radio's own state read after the client, or k2term itself, has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hamlib_tool.h"
#include "network_rig.h"
#include "rig.h"
#include "sim/server.h"

namespace {

using k2rig::in;
using namespace k2term_e2e;
using namespace std::chrono_literals;

bool starts_and_ends(const std::string& line, std::string_view head, std::string_view tail) {
  return line.size() >= head.size() + tail.size() && line.starts_with(head) && line.ends_with(tail);
}

// The radio transmits, once it has carried out what it was sent.
bool transmitting(k2sim::server& radio) {
  return eventually([&] { return radio.state().transmitting; });
}
bool receiving(k2sim::server& radio) {
  return eventually([&] { return !radio.state().transmitting; });
}

// How a client's connection ends.
enum class ending { closed, reset, too_long_a_line, quit };

// A client that keyed the radio and is gone, however it went, has the radio unkeyed, unless
// another client that keyed it is still there; the operator sees who keyed it and who went.
TEST(TransmitSafety, AClientsTransmissionEndsWithItsConnection) {
  k2term_on_sim rig(/*fast=*/false);
  const struct {
    const char* name;
    ending how;
  } cases[] = {
      {"closed", ending::closed},
      {"reset", ending::reset},
      {"dropped for a line over the bound", ending::too_long_a_line},
      {"quit", ending::quit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_unique<connection>(rig.port);
    const std::string name = client->name();
    const std::size_t from = rig.k2term->lines().size();
    ASSERT_EQ(client->ask("T 1"), "RPRT 0\n");
    ASSERT_TRUE(rig.k2term->wait_for_line("Transmit: keyed by " + name, in(), from));
    ASSERT_TRUE(transmitting(rig.radio));
    switch (c.how) {
      case ending::closed:
        client.reset();
        break;
      case ending::reset:
        client->reset();
        break;
      case ending::too_long_a_line:
        client->send(std::string(5000, 'f'));
        EXPECT_TRUE(client->closed());
        break;
      case ending::quit:
        EXPECT_EQ(client->ask("q"), "RPRT 0\n");
        EXPECT_TRUE(client->closed());
        break;
    }
    EXPECT_TRUE(rig.k2term->wait_for_line("Transmit: " + name + " has gone: unkeyed", in(), from));
    EXPECT_TRUE(receiving(rig.radio));
  }

  // Two clients keyed it: the first to go leaves it keyed for the other, who is told so when
  // it reads; the last one's going unkeys it.
  auto first = std::make_unique<connection>(rig.port);
  connection second(rig.port);
  const std::string first_name = first->name();
  ASSERT_EQ(first->ask("T 1"), "RPRT 0\n");
  ASSERT_EQ(second.ask("T 1"), "RPRT 0\n");
  const std::size_t from = rig.k2term->lines().size();
  first.reset();
  ASSERT_TRUE(rig.k2term->wait_for_line(
      "Transmit: " + first_name + " has gone: still keyed by " + second.name(), in(), from));
  EXPECT_EQ(second.ask("t"), "1\n");
  EXPECT_TRUE(rig.radio.state().transmitting);
  // A client that unkeys the radio itself owes nothing when it goes.
  EXPECT_EQ(second.ask("T 0"), "RPRT 0\n");
  EXPECT_TRUE(rig.k2term->wait_for_line("Transmit: unkeyed by " + second.name(), in(), from));
  EXPECT_TRUE(receiving(rig.radio));

  // The library's client: keyed from its command line, and gone when the command is done; or
  // keyed at its prompt and killed there.
  if (!hamlib_test::find_on_path("rigctl")) GTEST_SKIP() << "rigctl is not installed";
  const std::size_t before_rigctl = rig.k2term->lines().size();
  EXPECT_EQ(rigctl(rig.port, {"T", "currVFO", "1", "t", "currVFO"}), "1\n");
  EXPECT_TRUE(rig.k2term->wait_for_line_matching(
      [](const std::string& line) {
        return starts_and_ends(line, "Transmit: 127.0.0.1:", " has gone: unkeyed");
      },
      in(), before_rigctl));
  EXPECT_TRUE(receiving(rig.radio));
  hamlib_test::tool_process interactive(
      {"rigctl", "-m", "2", "-r", "127.0.0.1:" + std::to_string(rig.port)});
  interactive.until_prompt();
  ASSERT_FALSE(interactive.timed_out()) << "rigctl did not open the radio";
  interactive.command("T currVFO 1");
  ASSERT_TRUE(transmitting(rig.radio));
  const std::size_t before_kill = rig.k2term->lines().size();
  interactive.terminate();
  EXPECT_TRUE(rig.k2term->wait_for_line_matching(
      [](const std::string& line) { return line.ends_with(" has gone: unkeyed"); }, in(),
      before_kill));
  EXPECT_TRUE(receiving(rig.radio));
  EXPECT_EQ(second.ask("t"), "0\n");
}

// A client's transmission that goes on past --tx-timeout is ended, with a line that names the
// client, and t then answers 0; the client may key the radio again.
TEST(TransmitSafety, AClientsTransmissionEndsAtTheTimeOut) {
  k2sim::server radio({.fast = false});
  radio.start();
  int port = 0;
  k2rig::process_options options;
  options.args = {"--tx-timeout=1"};
  auto k2term = start_listening(radio.slave_path(), port, options);
  connection client(port);
  for (int round = 0; round < 2; ++round) {
    const std::size_t from = k2term->lines().size();
    ASSERT_EQ(client.ask("T 1"), "RPRT 0\n");
    ASSERT_TRUE(transmitting(radio));
    ASSERT_TRUE(k2term->wait_for_line("Transmit: keyed by " + client.name() + " for 1 s: unkeyed",
                                      in(), from));
    EXPECT_EQ(client.ask("t"), "0\n");
    EXPECT_FALSE(radio.state().transmitting);
  }

  if (hamlib_test::find_on_path("rigctl")) {
    hamlib_test::tool_process library(
        {"rigctl", "-m", "2", "-r", "127.0.0.1:" + std::to_string(port)});
    library.until_prompt();
    ASSERT_FALSE(library.timed_out()) << "rigctl did not open the radio";
    const std::size_t from = k2term->lines().size();
    library.command("T currVFO 1");
    ASSERT_TRUE(k2term->wait_for_line_matching(
        [](const std::string& line) {
          return starts_and_ends(line, "Transmit: keyed by 127.0.0.1:", " for 1 s: unkeyed");
        },
        in(), from));
    EXPECT_NE(library.command("t currVFO").find("0\n"), std::string::npos);
    EXPECT_FALSE(radio.state().transmitting);
  }
  radio.stop();
}

// A radio that comes back while a client held it keyed is unkeyed first: RX; follows the
// greeting on the new line before anything of the port's, and the port forgets the keying,
// so that the client's going later sends nothing more.
TEST(TransmitSafety, ALineThatComesBackWhileKeyedIsUnkeyedFirst) {
  k2sim::server radio({.fast = false});
  const std::string link =
      (std::filesystem::temp_directory_path() / ("k2term-tx-" + std::to_string(::getpid())))
          .string();
  radio.create_symlink(link);
  radio.start();
  command_log line(radio);
  int port = 0;
  auto k2term = start_listening(link, port);
  auto client = std::make_unique<connection>(port);
  const std::string name = client->name();
  ASSERT_EQ(client->ask("T 1"), "RPRT 0\n");
  ASSERT_TRUE(transmitting(radio));

  const std::size_t lost_at = k2term->lines().size();
  radio.vanish(/*come_back=*/true);
  ASSERT_TRUE(k2term->wait_for_line("Port initialized", in(), lost_at));
  EXPECT_TRUE(receiving(radio));
  EXPECT_TRUE(k2term->wait_for_line(
      "Transmit: " + name + " keyed before the line was lost: unkeyed", in(), lost_at));
  EXPECT_EQ(client->ask("t"), "0\n");

  // The new line: RX; before anything else, then the greeting, then the port's own texts. The
  // radio stops transmitting at once, and takes the greeting as a receiving radio.
  std::vector<std::string> greeting;
  for (std::string_view rest = k2rig::kQuietGreeting; !rest.empty();) {
    const std::size_t end = rest.find(';');
    greeting.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  const std::vector<std::string> seen = line.seen();
  const auto returned = std::find_end(seen.begin(), seen.end(), greeting.begin(), greeting.end());
  ASSERT_NE(returned, seen.end()) << "no greeting on the new line";
  ASSERT_NE(returned, seen.begin());
  EXPECT_EQ(*(returned - 1), "RX") << "RX; is not the first command on the new line";

  // The client's going sends no RX; of the port's: the radio was unkeyed for it already.
  const std::size_t from = k2term->lines().size();
  client.reset();
  connection other(port);
  EXPECT_EQ(other.ask("t"), "0\n");  // in its turn, behind anything the going queued
  const std::vector<std::string> all = line.seen();
  EXPECT_EQ(std::count(all.begin(), all.end(), "RX"), 1);
  for (std::size_t i = from; i < k2term->lines().size(); ++i) {
    EXPECT_FALSE(k2term->lines()[i].starts_with("Transmit:")) << k2term->lines()[i];
  }
  radio.stop();
  std::filesystem::remove(link);
}

// How k2term is ended, and who keyed the radio before.
enum class way { quit_keys, end_of_input, hang_up, terminate, crash };
enum class keyer { client, cw_text, operator_itself };

// A UDP port that was free a moment ago.
int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = hamlib_test::loopback(0);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

void send_datagram(int port, std::string_view text) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = hamlib_test::loopback(port);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// Every way out of k2term sends RX; first while a client holds the radio keyed, or while CW
// text from k2term may still be keying (the radio's RX; empties its keyer); a transmission
// the operator started on the radio itself goes on.
TEST(TransmitSafety, EveryWayOutUnkeysWhatAClientKeyed) {
  const struct {
    const char* name;
    way how;
    keyer keyed_by;
  } cases[] = {
      {"ESC x", way::quit_keys, keyer::client},
      {"end of input", way::end_of_input, keyer::client},
      {"hang-up", way::hang_up, keyer::client},
      {"SIGTERM", way::terminate, keyer::client},
      {"SIGSEGV", way::crash, keyer::client},
      {"ESC x with CW keying", way::quit_keys, keyer::cw_text},
      {"SIGSEGV with CW keying", way::crash, keyer::cw_text},
      {"ESC x while the operator transmits", way::quit_keys, keyer::operator_itself},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef K2TEST_NO_CRASH_HANDLER
    if (c.how == way::crash) continue;  // the sanitizer takes the signal for its own report
#endif
    k2sim::server radio({.fast = false});
    radio.start();
    command_log line(radio);
    const std::string fifo =
        (std::filesystem::temp_directory_path() / ("k2term-keys-" + std::to_string(::getpid())))
            .string();
    int keys = -1;  // the end of input's writer: closing it ends k2term's input
    k2rig::process_options options;
    const int keyer_port = free_udp_port();
    options.args = {"--keyer=127.0.0.1:" + std::to_string(keyer_port)};
    if (c.how == way::end_of_input) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      keys = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      options.stdin_from = k2rig::process_options::input::file;
      options.stdin_file = fifo;
    }
    int port = 0;
    auto k2term = start_listening(radio.slave_path(), port, options);
    if (c.how != way::end_of_input) {
      ASSERT_TRUE(k2term->wait_for_key_mode(in()));
    }
    connection client(port);
    ASSERT_FALSE(client.ask("f").starts_with("RPRT"));  // the start-up is carried out

    switch (c.keyed_by) {
      case keyer::client:
        ASSERT_EQ(client.ask("T 1"), "RPRT 0\n");
        ASSERT_TRUE(transmitting(radio));
        break;
      case keyer::cw_text:
        send_datagram(keyer_port, std::string(60, 'E'));
        ASSERT_TRUE(eventually([&] { return radio.state().cw.queued().size() > 24; }));
        break;
      case keyer::operator_itself:
        radio.operate([](k2sim::radio& k2) { return k2.execute("TX"); });
        ASSERT_TRUE(transmitting(radio));
        break;
    }

    switch (c.how) {
      case way::quit_keys:
        k2term->send_keys("\x1bx");
        break;
      case way::end_of_input:
        ::close(keys);
        break;
      case way::hang_up:
        k2term->hang_up_keyboard();
        break;
      case way::terminate:
        k2term->kill(SIGTERM);
        break;
      case way::crash:
        k2term->kill(SIGSEGV);
        break;
    }
    const k2rig::exit_status ended = k2term->wait_exit(in());
    const int expected_signal = c.how == way::hang_up     ? SIGHUP
                                : c.how == way::terminate ? SIGTERM
                                : c.how == way::crash     ? SIGSEGV
                                                          : 0;
    if (expected_signal == 0) {
      EXPECT_TRUE(ended.exited && ended.code == 0) << k2rig::describe(ended);
#ifdef K2TEST_SANITIZED
    } else if (c.how == way::crash) {
      // The sanitizer's report ends the process its way, after k2term's crash handler.
      EXPECT_TRUE(ended.signaled || ended.exited) << k2rig::describe(ended);
#endif
    } else {
      EXPECT_TRUE(ended.signaled && ended.signal == expected_signal) << k2rig::describe(ended);
    }
    std::filesystem::remove(fifo);

    if (c.keyed_by == keyer::operator_itself) {
      // Once what k2term sent on its way out has reached the radio, it still transmits.
      ASSERT_NO_FATAL_FAILURE(settle(radio, line));
      const auto seen = line.seen();
      EXPECT_EQ(std::find(seen.begin(), seen.end(), "RX"), seen.end());
      EXPECT_TRUE(radio.state().transmitting);
    } else {
      EXPECT_TRUE(receiving(radio));
      EXPECT_TRUE(eventually([&] { return radio.state().cw.queued().empty(); }))
          << "the keyer still holds " << radio.state().cw.queued();
    }
    radio.stop();
  }
}

// The network port's thread waits in poll; when the system refuses it (here: more descriptors
// polled than the process may now have), the port says so rather than leave its clients
// unanswered, ends a transmission they held, and closes their connections.
TEST(TransmitSafety, APortThatCannotWaitSaysSoAndUnkeysTheRadio) {
#ifdef K2TEST_UNDEFINED_SANITIZER
  // Its check of an object's type reads memory through a pipe, which four descriptors do not
  // leave room for: it reports the server thread's own end as a fault.
  GTEST_SKIP() << "UBSan needs descriptors that this test takes away";
#endif
  k2term_on_sim rig(/*fast=*/false);
  std::vector<std::unique_ptr<connection>> clients;
  for (int n = 0; n < 4; ++n) clients.push_back(std::make_unique<connection>(rig.port));
  ASSERT_EQ(clients[0]->ask("T 1"), "RPRT 0\n");
  ASSERT_TRUE(transmitting(rig.radio));
  for (auto& c : clients) ASSERT_EQ(c->ask("t"), "1\n");  // each is accepted and polled

  // Seven descriptors are polled: the wake-up, the listener, the stored replies, four clients.
  const rlimit few{4, 4};
  ASSERT_EQ(::prlimit(rig.k2term->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  const std::size_t from = rig.k2term->lines().size();
  clients[1]->send("t\n");  // the server wakes, and polls again
  EXPECT_TRUE(rig.k2term->wait_for_line(
      "Network port stopped: cannot wait for clients: Invalid argument", in(), from));
  EXPECT_TRUE(rig.k2term->wait_for_line("Transmit: the network port stopped: unkeyed", in(), from));
  EXPECT_TRUE(receiving(rig.radio));
  for (auto& c : clients) EXPECT_TRUE(c->closed());
  // The rest of k2term goes on: the keys still reach the radio.
  const std::size_t before_key = rig.k2term->lines().size();
  rig.k2term->send_keys("B");
  EXPECT_TRUE(rig.k2term->wait_for_line("Band UP", in(), before_key))
      << rig.k2term->stdout_text() << rig.k2term->stderr_text();
}

}  // namespace
