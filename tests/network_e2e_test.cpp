// The network port end to end: the real k2term on the simulated K2, reached the way a logger
// reaches it, through the rig-control library's own client and through a bare socket. What the
// radio then holds is read from the simulator, and what went on the serial line from its log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "hamlib_tool.h"
#include "network_rig.h"
#include "rig.h"
#include "sim/radio.h"
#include "sim/server.h"

namespace {

using k2rig::deadline;
using k2rig::in;
using k2rig::k2term_process;
using k2sim::operating_mode;
using namespace k2term_e2e;
using namespace std::chrono_literals;

using hamlib_test::loopback;

// The S meter replies the radio sent, so a printed strength can be matched to its reading.
class meter_log {
 public:
  explicit meter_log(k2sim::server& radio) {
    radio.on_reply([kept = kept_](std::string_view reply) {
      if (reply.substr(0, 2) != "SM") return;
      std::lock_guard lock(kept->mutex);
      kept->readings.push_back(std::stoi(std::string(reply.substr(2, 4))));
    });
  }
  std::vector<int> readings() {
    std::lock_guard lock(kept_->mutex);
    return kept_->readings;
  }

 private:
  struct kept {
    std::mutex mutex;
    std::vector<int> readings;
  };
  std::shared_ptr<kept> kept_ = std::make_shared<kept>();
};

class NetworkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hamlib_test::find_on_path("rigctl")) {
      GTEST_SKIP() << "rigctl is not installed (package libhamlib-utils)";
    }
  }
};

// Every command a logger uses, in turn, through the library's client: what it printed and what
// the radio holds afterwards. The cases run in order on one radio.
TEST_F(NetworkEndToEnd, TheLibrarysClientRunsTheRadioThroughK2term) {
  k2term_on_sim rig(/*fast=*/true);
  meter_log meter(rig.radio);
  // The client's open reads the mode, which the start-up never asks for.
  const auto start_hz = rig.radio.state().vfo_a_hz;
  EXPECT_EQ(rigctl(rig.port, {"f"}), std::to_string(start_hz) + "\n");
  // Only the widths the radio has reported, each in its mode, are known: the operator steps
  // through CW's filters.
  for (int filter : {4, 3, 2, 1}) {
    rig.radio.operate([filter](k2sim::radio& k2) { return k2.front_panel_filter(filter); });
  }
  const auto narrowest = rig.k2term->wait_for_line("200 Hz filter", in());
  ASSERT_TRUE(narrowest);
  ASSERT_TRUE(rig.k2term->wait_for_line("2000 Hz filter", in(), *narrowest));

  struct step {
    std::vector<std::string> commands;
    std::string printed;
    std::function<bool(const k2sim::radio_state&)> holds;
  };
  const step steps[] = {
      {{"F", "currVFO", "14060120"}, "", [](auto& s) { return s.vfo_a_hz == 14'060'120; }},
      {{"f", "currVFO"}, "14060120\n", nullptr},
      // A width picks the narrowest filter at least that wide; 0 the mode's normal one.
      {{"M", "currVFO", "CW", "400"},
       "",
       [](auto& s) { return s.mode == operating_mode::cw && s.filter == 3; }},
      {{"m", "currVFO"}, "CW\n400\n", nullptr},
      {{"M", "currVFO", "CW", "300"}, "", [](auto& s) { return s.filter == 3; }},
      // -1 keeps the filter.
      {{"M", "currVFO", "CWR", "-1"},
       "",
       [](auto& s) { return s.mode == operating_mode::cw_reverse && s.filter == 3; }},
      {{"m", "currVFO"}, "CWR\n400\n", nullptr},
      {{"M", "currVFO", "CW", "0"},
       "",
       [](auto& s) { return s.mode == operating_mode::cw && s.filter == 1; }},
      {{"m", "currVFO"}, "CW\n2000\n", nullptr},
      {{"M", "currVFO", "USB", "0"},
       "",
       [](auto& s) { return s.mode == operating_mode::usb && s.filter == 1; }},
      {{"m", "currVFO"}, "USB\n2700\n", nullptr},
      {{"V", "VFOB"}, "", [](auto& s) { return s.receive_vfo == 1; }},
      {{"v"}, "VFOB\n", nullptr},
      {{"V", "VFOA"}, "", [](auto& s) { return s.receive_vfo == 0; }},
      {{"v"}, "VFOA\n", nullptr},
      {{"S", "currVFO", "1", "VFOB"},
       "",
       [](auto& s) { return s.receive_vfo == 0 && s.transmit_vfo == 1; }},
      {{"s", "currVFO"}, "1\nVFOB\n", nullptr},
      {{"S", "currVFO", "0", "VFOA"}, "", [](auto& s) { return s.transmit_vfo == 0; }},
      {{"s", "currVFO"}, "0\nVFOA\n", nullptr},
      // In one run: a client's transmission ends with its connection.
      {{"T", "currVFO", "1", "t", "currVFO", "T", "currVFO", "0"},
       "1\n",
       [](auto& s) { return !s.transmitting; }},
      {{"t", "currVFO"}, "0\n", nullptr},
      // RFPOWER is the power setting as a share of its range, 000 to 150.
      {{"L", "currVFO", "RFPOWER", "0.2"}, "", [](auto& s) { return s.power == 30; }},
      {{"l", "currVFO", "RFPOWER"}, "0.200000\n", nullptr},
      {{"L", "currVFO", "RFPOWER", "1"}, "", [](auto& s) { return s.power == 150; }},
      {{"l", "currVFO", "RFPOWER"}, "1.000000\n", nullptr},
      // The preamplifier and the attenuator, in the dB the state block advertises.
      {{"l", "currVFO", "PREAMP"}, "0\n", nullptr},
      {{"L", "currVFO", "PREAMP", "14"}, "", [](auto& s) { return s.preamp; }},
      {{"l", "currVFO", "PREAMP"}, "14\n", nullptr},
      {{"L", "currVFO", "ATT", "10"}, "", [](auto& s) { return s.attenuator; }},
      {{"l", "currVFO", "ATT"}, "10\n", nullptr},
      {{"L", "currVFO", "PREAMP", "0"}, "", [](auto& s) { return !s.preamp; }},
      {{"L", "currVFO", "ATT", "0"}, "", [](auto& s) { return !s.attenuator; }},
      {{"l", "currVFO", "ATT"}, "0\n", nullptr},
  };
  for (const step& s : steps) {
    std::string typed;
    for (const auto& word : s.commands) typed += word + " ";
    EXPECT_EQ(rigctl(rig.port, s.commands), s.printed) << typed;
    // A set is answered once written; the radio takes it a moment later.
    if (s.holds) {
      EXPECT_TRUE(eventually([&] { return s.holds(rig.radio.state()); })) << typed;
    }
  }

  // The operator sees what the logger did, as after a turn of the knob.
  EXPECT_TRUE(rig.k2term->wait_for_line("14060.12 Khz. VFO A Receive and transmit", in()));

  // The S meter is read from the radio each time, in dB over S9 as the library's own K2
  // driver gives it: 4 dB a step of the meter's 0 to 15, -54 at 0.
  for (int bar : {10, 0, 6}) {
    rig.radio.operate([bar](k2sim::radio& k2) {
      k2.hear_signal(bar);
      return std::string();
    });
    const std::size_t before = meter.readings().size();
    const std::string printed = rigctl(rig.port, {"l", "currVFO", "STRENGTH"});
    ASSERT_TRUE(eventually([&] { return meter.readings().size() == before + 1; }))
        << "no S meter query for one read";
    EXPECT_EQ(printed, std::to_string(4 * meter.readings().back() - 54) + "\n") << "bar " << bar;
  }
  // Polling the meter prints nothing on the operator's screen.
  for (const std::string& line : rig.k2term->lines())
    EXPECT_EQ(line.find("S meter"), std::string::npos) << line;
}

// What a raw client is answered where the request is wrong, and where the radio is gone.
TEST(NetworkEndToEndErrors, BadRequestsGetAnRprtLineAndALostRadioNoOldFigures) {
  k2sim::server radio({.fast = true});
  const std::string link =
      (std::filesystem::temp_directory_path() / ("k2term-e2e-" + std::to_string(::getpid())))
          .string();
  radio.create_symlink(link);
  radio.start();
  int port = 0;
  auto k2term = start_listening(link, port);
  connection client(port);
  const std::string first = client.ask("f");
  ASSERT_EQ(first, std::to_string(radio.state().vfo_a_hz) + "\n");

  struct exchange {
    const char* request;
    const char* answer;
  };
  const exchange bad[] = {
      {"bogus", "RPRT -11\n"},  // unknown: the library's server would leave it unanswered
      {"\\no_such_command", "RPRT -11\n"},
      {"l FOO", "RPRT -11\n"},  // a level the radio does not offer
      {"F", "RPRT -1\n"},       // missing argument
      {"F abc", "RPRT -1\n"},
      {"F 14060000 7", "RPRT -1\n"},  // one too many
      {"M FM 0", "RPRT -1\n"},        // no such mode on the K2
      {"L RFPOWER x", "RPRT -1\n"},
      {"V VFOC", "RPRT -1\n"},
      {"T x", "RPRT -1\n"},
  };
  for (const exchange& e : bad) EXPECT_EQ(client.ask(e.request), e.answer) << e.request;
  // None of them reached the radio: the set after them is the one it holds.
  EXPECT_EQ(client.ask("F 3560000"), "RPRT 0\n");
  EXPECT_TRUE(eventually([&] { return radio.state().vfo_a_hz == 3'560'000; }));

  radio.vanish(/*come_back=*/false);
  ASSERT_TRUE(k2term->wait_for_line("Serial port lost", in()));
  // Whatever the store still holds is from before the loss: every read and set is an error.
  for (const char* request : {"f", "m", "v", "s", "t", "l STRENGTH", "l RFPOWER", "F 7040000",
                              "M CW 0", "V VFOB", "T 1", "L RFPOWER 0.5"}) {
    const std::string answer = client.ask(request);
    EXPECT_TRUE(answer.starts_with("RPRT -")) << request << " answered " << answer;
  }

  // The radio is plugged back in under the same name; the port answers it again.
  const std::size_t lost_at = k2term->lines().size();
  radio.vanish(/*come_back=*/true);
  ASSERT_TRUE(k2term->wait_for_line("Port initialized", in(), lost_at));
  // The greeting asks for the VFOs and moves none: their report is in once the display shows
  // VFO A where the client left it.
  ASSERT_TRUE(k2term->wait_for_line_matching(
      [](const std::string& line) { return line.starts_with("3560.00 Khz"); }, in(), lost_at));
  EXPECT_EQ(client.ask("F 7012340"), "RPRT 0\n");
  EXPECT_EQ(client.ask("f"), "7012340\n");
  EXPECT_EQ(radio.state().vfo_a_hz, 7'012'340);
  radio.stop();
  std::filesystem::remove(link);
}

// The point of the port: reads of what the radio has reported cost the slow line nothing. On
// the paced line, so that a query k2term should not have sent is still on the line when the
// test looks.
TEST(NetworkEndToEndLine, ReadsOfReportedValuesPutNothingOnTheLine) {
  k2term_on_sim rig(/*fast=*/false);
  command_log line(rig.radio);
  connection logger(rig.port);
  connection other(rig.port);

  // The start-up never asks for the frequencies or the mode: a first read may ask, once.
  struct read {
    const char* request;
    std::size_t lines;
  };
  const read reads[] = {{"f", 1}, {"m", 2}, {"v", 1}, {"s", 2}};
  // The meter is asked for each time; its reply coming back means everything k2term wrote
  // before it has reached the radio, the start-up commands here.
  const auto meter_read = [&] { EXPECT_FALSE(logger.ask("l STRENGTH").starts_with("RPRT")); };
  // What was asked, without the marker ("ID") that follows every query.
  const auto queries = [&] {
    std::vector<std::string> asked = line.take();
    std::erase(asked, "ID");
    return asked;
  };
  meter_read();
  line.take();
  for (const read& r : reads) EXPECT_FALSE(logger.ask(r.request, r.lines).starts_with("RPRT"));
  meter_read();
  const std::vector<std::string> first = queries();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), "SM");
  for (std::size_t i = 0; i < first.size(); ++i) {
    for (std::size_t j = i + 1; j < first.size(); ++j)
      EXPECT_NE(first[i], first[j]) << "asked twice";
  }

  for (int round = 0; round < 20; ++round) {
    for (const read& r : reads) (round % 2 ? logger : other).ask(r.request, r.lines);
  }
  meter_read();
  EXPECT_EQ(queries(), std::vector<std::string>{"SM"});
}

// A read never answers a figure from before a set it follows, on any connection. On the paced
// line, where the radio's report of a set takes tens of milliseconds to come back; the pairs
// follow each other without a pause, as a logger's do, so replies to earlier queries and
// reports of earlier sets are still on their way when the next set goes out.
TEST(NetworkEndToEndLine, AReadRightAfterASetAnswersTheNewFigure) {
  k2term_on_sim rig(/*fast=*/false);
  connection logger(rig.port);
  connection other(rig.port);
  struct set_then_read {
    const char* set;
    const char* read;
    std::size_t lines;
    const char* answer;
  };
  const set_then_read sets[] = {
      {"F 14060120", "f", 1, "14060120\n"}, {"F 7030000", "f", 1, "7030000\n"},
      {"M USB 0", "m", 2, "USB\n2700\n"},   {"M CW 0", "m", 2, "CW\n2000\n"},
      {"V VFOB", "v", 1, "VFOB\n"},         {"V VFOA", "v", 1, "VFOA\n"},
      {"S 1 VFOB", "s", 2, "1\nVFOB\n"},    {"S 0 VFOA", "s", 2, "0\nVFOA\n"},
  };
  for (const set_then_read& s : sets) {
    ASSERT_EQ(logger.ask(s.set), "RPRT 0\n") << s.set;
    EXPECT_EQ(other.ask(s.read, s.lines), s.answer) << s.set << " then " << s.read;
  }
}

// A width is chosen only among filters whose widths the radio has reported. One whose filter
// reports name no filter (its basic command set) leaves the filter as it was, and the client
// is told that the width is not available; back in the extended set, the widths are learned
// and the width chosen.
TEST(NetworkEndToEndLine, AWidthTheRadioCannotReportLeavesTheFilterAsItWas) {
  k2term_on_sim rig(/*fast=*/true);
  connection client(rig.port);
  ASSERT_FALSE(client.ask("f").starts_with("RPRT"));  // the start-up is carried out
  const auto command_set = [&](const char* set) {
    rig.radio.operate([set](k2sim::radio& k2) { return k2.execute(set); });
  };
  rig.radio.operate([](k2sim::radio& k2) { return k2.front_panel_filter(2); });
  command_set("K20");
  EXPECT_EQ(client.ask("M USB 1800"), "RPRT -11\n");
  EXPECT_EQ(rig.radio.state().mode, operating_mode::usb);
  EXPECT_EQ(rig.radio.state().filter, 2);
  command_set("K22");
  EXPECT_EQ(client.ask("M USB 1800"), "RPRT 0\n");
  EXPECT_EQ(rig.radio.state().filter, 4);
  EXPECT_EQ(client.ask("m", 2), "USB\n1800\n");
}

// Quitting and every ending signal close the port at once: the next k2term listens there.
TEST(NetworkEndToEndEnd, EveryCleanEndFreesThePortForTheNextK2term) {
  k2sim::server radio({.fast = true});
  radio.start();
  struct ending {
    const char* name;
    std::function<void(k2term_process&)> end;
  };
  const ending endings[] = {
      {"ESC x", [](k2term_process& p) { p.send_keys("\x1bx"); }},
      {"SIGTERM", [](k2term_process& p) { p.kill(SIGTERM); }},
      {"SIGINT", [](k2term_process& p) { p.kill(SIGINT); }},
      {"SIGHUP", [](k2term_process& p) { p.kill(SIGHUP); }},
  };
  int port = 0;
  auto k2term = start_listening(radio.slave_path(), port);
  for (const ending& e : endings) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(k2term->wait_for_key_mode(in()));
    {
      // A client still connected at the end must not keep the port from the next program.
      connection logger(port);
      ASSERT_FALSE(logger.ask("f").starts_with("RPRT"));
      e.end(*k2term);
      EXPECT_FALSE(k2term->wait_exit(in()).timed_out());
      EXPECT_TRUE(logger.closed());
    }
    k2term = std::make_unique<k2term_process>(
        std::initializer_list<std::string>{listen_option(port), radio.slave_path()});
    ASSERT_TRUE(k2term->wait_for_line("Port initialized", in())) << k2term->stderr_text();
    connection logger(port);
    EXPECT_FALSE(logger.ask("f").starts_with("RPRT"));
  }
  radio.stop();
}

// A --listen that cannot be served ends k2term before the radio hears anything.
TEST(NetworkEndToEndStart, APortThatCannotListenEndsK2termBeforeTheRadioHearsAnything) {
  // Someone else listens on the port already.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string in_use = std::to_string(ntohs(address.sin_port));

  struct start_up {
    std::string listen;
    int status;
    std::string cause;  // on standard error
  };
  const start_up cases[] = {
      {"--listen=127.0.0.1:" + in_use, 3, "Address already in use"},
      {"--listen=" + in_use, 3, "Address already in use"},
      // TEST-NET-1 is no address of this machine.
      {"--listen=192.0.2.1:" + in_use, 3, "192.0.2.1"},
      {"--listen=", 2, "--listen"},
      {"--listen=port", 2, "--listen"},
      {"--listen=70000", 2, "--listen"},
      {"--listen=127.0.0.1:", 2, "--listen"},
      {"--listen=[::1", 2, "--listen"},
      {"--listen=1.2.3:4532", 2, "--listen"},
  };
  for (const start_up& c : cases) {
    k2rig::serial_line device;
    k2term_process k2term({c.listen, device.path()});
    const k2rig::exit_status ended = k2term.wait_exit(in());
    EXPECT_TRUE(ended.exited && ended.code == c.status)
        << c.listen << ": " << k2rig::describe(ended);
    EXPECT_NE(k2term.stderr_text().find(c.cause), std::string::npos)
        << c.listen << ": " << k2term.stderr_text();
    EXPECT_EQ(device.read_available(), "") << c.listen << ": the radio was sent something";
  }
  ::close(taken);
}

}  // namespace
