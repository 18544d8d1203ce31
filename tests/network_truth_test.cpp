// The shared radio tells every client the truth: the network port through the real k2term on
// the simulated K2 at the line's real pace, driven by raw sockets and by the library's own
// client. Each test shows one thing a client was told that was not so: a read from before a
// set, a set the radio did not carry out answered as done, the wrong VFO, split and data modes
// a digital-mode program could not use, RIT it could not read, a filter width of the mode
// before, a client that held up the keys and the others, answers that never came.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hamlib_tool.h"
#include "network_rig.h"
#include "rig.h"
#include "sim/radio.h"
#include "sim/server.h"

namespace {

using k2rig::in;
using k2sim::operating_mode;
using k2sim::radio_state;
using namespace k2term_e2e;
using namespace std::chrono_literals;

struct exchange {
  std::string request;
  std::string answer;
};

// Each request's answer, in turn, on one connection.
void expect_answers(connection& client, const std::vector<exchange>& exchanges) {
  for (const exchange& e : exchanges) {
    const std::size_t lines =
        std::max<std::size_t>(1, std::count(e.answer.begin(), e.answer.end(), '\n'));
    EXPECT_EQ(client.ask(e.request, lines), e.answer) << e.request;
  }
}

std::string hz_line(std::int64_t hz) {
  return std::to_string(hz) + "\n";
}

// k2term on a simulated K2 that stops answering for a while and then answers everything it was
// sent, as a radio does when its processor is busy or the program behind it is stopped: every
// read after it answers what the radio says after the set it follows, on every connection.
TEST(NetworkTruth, ALateRadioLeavesNoReadStale) {
  sim_process radio;
  ASSERT_FALSE(radio.device().empty()) << "k2sim did not start";
  int port = 0;
  auto k2term = start_listening(radio.device(), port);
  connection client(port);
  connection other(port);
  ASSERT_FALSE(client.ask("f").starts_with("RPRT"));

  radio.stop();
  EXPECT_EQ(client.ask("F 7100000"), "RPRT -5\n");
  EXPECT_EQ(client.ask("f"), "RPRT -5\n");
  radio.resume();

  for (const std::int64_t hz : {7'110'000, 7'120'000, 7'130'000}) {
    EXPECT_EQ(client.ask("F " + std::to_string(hz)), "RPRT 0\n");
    EXPECT_EQ(client.ask("f"), hz_line(hz));
    EXPECT_EQ(other.ask("f"), hz_line(hz));
    EXPECT_EQ(other.ask("F " + std::to_string(hz + 5'000)), "RPRT 0\n");
    EXPECT_EQ(client.ask("f"), hz_line(hz + 5'000));
  }
  expect_answers(client, {{"T 1", "RPRT 0\n"}, {"t", "1\n"}, {"T 0", "RPRT 0\n"}, {"t", "0\n"}});
}

// 10,000 sets pipelined while the radio answers nothing: the operator's band key still reaches
// the radio, behind at most the one set the port has on the line.
TEST(NetworkTruth, ABurstOnAStoppedRadioLeavesTheKeysTheLine) {
  sim_process radio;
  ASSERT_FALSE(radio.device().empty()) << "k2sim did not start";
  int port = 0;
  auto k2term = start_listening(radio.device(), port);
  ASSERT_TRUE(k2term->wait_for_key_mode(in()));
  {
    connection burst(port);
    ASSERT_EQ(burst.ask("F 7030000"), "RPRT 0\n");
    radio.stop();
    std::string sets;
    for (int i = 0; i < 10'000; ++i)
      sets += "F " + std::to_string(7'031'000 + 10 * (i % 90)) + "\n";
    // The keys come on top of the burst: its first set is on the line to the stopped radio.
    const std::uint64_t written = k2term->bytes_written();
    burst.send(sets);
    ASSERT_TRUE(k2rig::eventually([&] {
      return k2term->bytes_written() >= written + std::string("FA00007031000;").size();
    })) << "the burst's first set never went to the radio";
    const std::size_t before_key = k2term->lines().size();
    k2term->send_keys("B");
    ASSERT_TRUE(k2term->wait_for_line("Band UP", in(), before_key));
    radio.resume();
    // 40 m to 30 m: the radio's report of the band change shows VFO A at 30 m's home.
    EXPECT_TRUE(k2term->wait_for_line_matching(
        [](const std::string& line) { return line.starts_with("10116.00 Khz"); }, in(),
        before_key));
    burst.reset();
  }
  for (const std::string& line : k2term->lines()) {
    EXPECT_EQ(line.find("stalled"), std::string::npos) << line;
  }
}

// A set the radio does not carry out is an error: what lies outside the advertised ranges
// before it reaches the line, the radio's refusal once it has spoken, and an I/O error for a
// line that has gone.
TEST(NetworkTruth, ASetTheRadioDoesNotCarryOutIsAnError) {
  k2term_on_sim rig(/*fast=*/false);
  connection client(rig.port);
  // The radio answers in order: once a read is answered, it has carried out the start-up.
  ASSERT_FALSE(client.ask("f").starts_with("RPRT"));
  const radio_state start = rig.radio.state();
  expect_answers(client, {
                             {"F 300", "RPRT -1\n"},
                             {"F 50313000", "RPRT -1\n"},  // 6 m: not a band of this radio
                             {"F 99999999999", "RPRT -1\n"},
                             {"F 10014060000", "RPRT -1\n"},  // the radio would tune 14.06 MHz
                             {"I 5000000", "RPRT -1\n"},      // no band to transmit in
                             {"J 20000", "RPRT -1\n"},
                         });
  EXPECT_EQ(rig.radio.state().vfo_a_hz, start.vfo_a_hz);
  EXPECT_EQ(rig.radio.state().band, start.band);

  // While it transmits, the radio refuses to tune, change mode or VFO.
  expect_answers(client, {
                             {"T 1", "RPRT 0\n"},
                             {"F 7010000", "RPRT -9\n"},
                             {"+M USB 0", "set_mode: USB 0\nRPRT -9\n"},
                             {"V VFOB", "RPRT -9\n"},
                             {"L RFPOWER 0.2", "RPRT 0\n"},  // power it takes
                             {"T 0", "RPRT 0\n"},
                             {"F 7010000", "RPRT 0\n"},
                         });
  EXPECT_EQ(rig.radio.state().mode, start.mode);
  EXPECT_EQ(rig.radio.state().vfo_a_hz, 7'010'000);

  // The library's client names what went wrong as the library does.
  if (hamlib_test::find_on_path("rigctl")) {
    EXPECT_NE(rigctl(rig.port, {"F", "currVFO", "50313000"}).find("Invalid parameter"),
              std::string::npos);
    EXPECT_NE(
        rigctl(rig.port, {"T", "currVFO", "1", "F", "currVFO", "7020000", "T", "currVFO", "0"})
            .find("Command rejected by the rig"),
        std::string::npos);
  }

  rig.radio.vanish(/*come_back=*/false);
  ASSERT_TRUE(rig.k2term->wait_for_line("Serial port lost", in()));
  expect_answers(client, {{"F 7030000", "RPRT -6\n"}, {"f", "RPRT -6\n"}});
}

// The current VFO is the one the radio receives on: after V VFOB, f and F act on VFO B.
TEST(NetworkTruth, VfoBIsAVfo) {
  k2term_on_sim rig(/*fast=*/false);
  connection client(rig.port);
  ASSERT_FALSE(client.ask("v").starts_with("RPRT"));  // the start-up is carried out
  const std::int64_t vfo_a = rig.radio.state().vfo_a_hz;
  expect_answers(client, {{"V VFOB", "RPRT 0\n"}, {"v", "VFOB\n"}, {"F 7012340", "RPRT 0\n"}});
  EXPECT_EQ(rig.radio.state().receive_vfo, 1);
  EXPECT_EQ(rig.radio.state().vfo_b_hz, 7'012'340);
  EXPECT_EQ(rig.radio.state().vfo_a_hz, vfo_a);
  expect_answers(client, {{"f", "7012340\n"},
                          {"f VFOA", hz_line(vfo_a)},
                          {"F VFOA 7023450", "RPRT 0\n"},
                          {"f", "7012340\n"},
                          {"V VFOA", "RPRT 0\n"},
                          {"f", "7023450\n"}});
  EXPECT_EQ(rig.radio.state().receive_vfo, 0);
}

// Split as digital-mode programs drive it: split on with VFO B, the mode, VFO B's frequency,
// then transmit, and read it all back.
TEST(NetworkTruth, SplitTheWayDigitalModeProgramsDriveIt) {
  k2term_on_sim rig(/*fast=*/false);
  connection client(rig.port);
  expect_answers(client, {{"F 14074000", "RPRT 0\n"},
                          {"S 1 VFOB", "RPRT 0\n"},
                          {"X USB -1", "RPRT 0\n"},
                          {"I 14076500", "RPRT 0\n"},
                          {"T 1", "RPRT 0\n"}});
  const radio_state now = rig.radio.state();
  EXPECT_TRUE(now.transmitting);
  EXPECT_EQ(now.receive_vfo, 0);
  EXPECT_EQ(now.transmit_vfo, 1);
  EXPECT_EQ(now.vfo_a_hz, 14'074'000);
  EXPECT_EQ(now.vfo_b_hz, 14'076'500);
  EXPECT_EQ(now.mode, operating_mode::usb);
  const std::string width = std::to_string(k2sim::filter_bandwidth_hz(now.mode, now.filter));
  expect_answers(client,
                 {{"s", "1\nVFOB\n"},
                  {"i", "14076500\n"},
                  {"+x", "get_split_mode:\nTX Mode: USB\nTX Passband: " + width + "\nRPRT 0\n"},
                  {"f", "14074000\n"},
                  {"T 0", "RPRT 0\n"},
                  {"S 0 VFOA", "RPRT 0\n"},
                  {"s", "0\nVFOA\n"}});
  EXPECT_EQ(rig.radio.state().transmit_vfo, 0);
}

// The radio's RTTY modes under the names the library's K2 driver gives them, which digital-mode
// programs ask for; the names that worked before still set them.
TEST(NetworkTruth, DataModesUnderTheNamesTheEcosystemUses) {
  k2term_on_sim rig(/*fast=*/false);
  connection client(rig.port);
  const struct {
    const char* set;
    operating_mode mode;
    const char* name;
  } cases[] = {
      {"M PKTUSB -1", operating_mode::rtty_reverse, "PKTUSB"},
      {"M PKTLSB 0", operating_mode::rtty, "PKTLSB"},
      {"M RTTYR -1", operating_mode::rtty_reverse, "PKTUSB"},
      {"M RTTY -1", operating_mode::rtty, "PKTLSB"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(client.ask(c.set), "RPRT 0\n") << c.set;
    EXPECT_EQ(rig.radio.state().mode, c.mode) << c.set;
    const radio_state now = rig.radio.state();
    EXPECT_EQ(client.ask("m", 2),
              std::string(c.name) + "\n" +
                  std::to_string(k2sim::filter_bandwidth_hz(now.mode, now.filter)) + "\n")
        << c.set;
  }
  client.send("\\dump_state\n");
  std::string state;
  for (std::string line; !(line = client.lines(1)).empty() && line != "done\n";) state += line;
  EXPECT_NE(state.find("\n0xc8e 10\n"), std::string::npos) << "CW USB LSB CWR PKTLSB PKTUSB";
}

// RIT and XIT in Hz, read from the radio's IF report; 0 turns them off.
TEST(NetworkTruth, RitAndXit) {
  k2term_on_sim rig(/*fast=*/false);
  connection client(rig.port);
  // Once a read is answered the start-up, which clears the offset, is carried out.
  ASSERT_FALSE(client.ask("v").starts_with("RPRT"));
  rig.radio.operate([](k2sim::radio& k2) { return k2.front_panel_rit(-150); });
  expect_answers(client, {{"j", "-150\n"}, {"z", "0\n"}, {"J 120", "RPRT 0\n"}, {"j", "120\n"}});
  EXPECT_TRUE(rig.radio.state().rit_on);
  EXPECT_EQ(rig.radio.state().rit_offset_hz, 120);
  // One offset serves both.
  expect_answers(client, {{"Z -50", "RPRT 0\n"}, {"z", "-50\n"}, {"j", "-50\n"}});
  EXPECT_TRUE(rig.radio.state().xit_on);
  expect_answers(client, {{"J 0", "RPRT 0\n"}, {"j", "0\n"}, {"z", "-50\n"}});
  EXPECT_FALSE(rig.radio.state().rit_on);
  EXPECT_EQ(rig.radio.state().rit_offset_hz, -50);
}

// The filter width answered is the one the radio uses now, and a width picks the filter the
// radio reports at that width.
TEST(NetworkTruth, FilterWidthsAreTrue) {
  k2term_on_sim rig(/*fast=*/false);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in()));
  connection client(rig.port);
  // Once a read is answered the start-up, which selects filter 1, is carried out.
  ASSERT_FALSE(client.ask("v").starts_with("RPRT"));
  rig.radio.operate([](k2sim::radio& k2) { return k2.front_panel_filter(3); });
  ASSERT_TRUE(rig.k2term->wait_for_line("400 Hz filter", in()));
  EXPECT_EQ(client.ask("m", 2), "CW\n400\n");
  // A mode change from the keys: the radio reports only the mode.
  const std::size_t before = rig.k2term->lines().size();
  rig.k2term->send_keys("u");
  ASSERT_TRUE(rig.k2term->wait_for_line("USB", in(), before));
  EXPECT_TRUE(eventually([&] { return rig.radio.state().mode == operating_mode::usb; }));
  EXPECT_EQ(client.ask("m", 2), "USB\n2100\n");
  // Widths as the library's own driver picks them on this radio: the narrowest at least as
  // wide, learned from the radio in each mode.
  const struct {
    const char* set;
    operating_mode mode;
    int filter;
    const char* read;
  } cases[] = {
      {"M LSB 1800", operating_mode::lsb, 4, "LSB\n1800\n"},
      {"M USB 2200", operating_mode::usb, 2, "USB\n2300\n"},
      {"M CW 250", operating_mode::cw, 3, "CW\n400\n"},
      {"M CWR 1000", operating_mode::cw_reverse, 2, "CWR\n1000\n"},
      {"M CW 5000", operating_mode::cw, 1, "CW\n2000\n"},  // wider than any: the widest
  };
  for (const auto& c : cases) {
    ASSERT_EQ(client.ask(c.set), "RPRT 0\n") << c.set;
    EXPECT_EQ(rig.radio.state().mode, c.mode) << c.set;
    EXPECT_EQ(rig.radio.state().filter, c.filter) << c.set;
    EXPECT_EQ(client.ask("m", 2), c.read) << c.set;
  }
}

// A client that pipelines 2000 sets has one of them on the line at a time: the operator's key
// and another client's read each wait behind at most that one.
TEST(NetworkTruth, APipelinedBurstHoldsUpNeitherTheKeysNorAnotherClient) {
  k2term_on_sim rig(/*fast=*/false);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in()));
  command_log line(rig.radio);
  connection burst(rig.port);
  connection reader(rig.port);
  ASSERT_FALSE(reader.ask("l STRENGTH").starts_with("RPRT"));
  std::string sets;
  for (int i = 0; i < 2000; ++i) sets += "F " + std::to_string(7'031'000 + 10 * (i % 90)) + "\n";
  burst.send(sets);
  const auto sets_in = [&](const std::vector<std::string>& commands, std::size_t from,
                           std::size_t to) {
    return std::count_if(commands.begin() + static_cast<std::ptrdiff_t>(from),
                         commands.begin() + static_cast<std::ptrdiff_t>(to),
                         [](const std::string& c) { return c.starts_with("FA"); });
  };
  // Where command first reached the radio at or after from, once it has.
  const auto first_after = [&](std::string_view command, std::size_t from) {
    std::optional<std::size_t> at;
    eventually([&] {
      const std::vector<std::string> seen = line.seen();
      const auto found =
          std::find(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end(), command);
      if (found != seen.end()) at = static_cast<std::size_t>(found - seen.begin());
      return at.has_value();
    });
    return at;
  };
  ASSERT_TRUE(eventually([&] { return sets_in(line.seen(), 0, line.seen().size()) >= 3; }));

  const std::size_t key_at = line.seen().size();
  rig.k2term->send_keys("u");
  const auto mode_at = first_after("MD2", key_at);
  ASSERT_TRUE(mode_at) << "the key's command never reached the radio";
  EXPECT_LE(sets_in(line.seen(), key_at, *mode_at), 1) << "sets of the burst before the key";

  const std::size_t read_at = line.seen().size();
  const std::string strength = reader.ask("l STRENGTH");
  EXPECT_FALSE(strength.starts_with("RPRT")) << strength;
  const auto meter_at = first_after("SM", read_at);
  ASSERT_TRUE(meter_at);
  EXPECT_LE(sets_in(line.seen(), read_at, *meter_at), 1) << "sets of the burst before the read";
  burst.reset();
}

// Pipelined requests are answered as they go, however much the answers come to, and a line
// may end in CR alone.
TEST(NetworkTruth, PipelinedRequestsAreAnsweredAndEveryLineEndingIsALine) {
  k2term_on_sim rig(/*fast=*/false);
  connection client(rig.port);
  std::string requests;
  for (int i = 0; i < 130; ++i) requests += "\\dump_state\n";
  client.send(requests + "v\n");
  std::size_t blocks = 0;
  for (std::string answer; (answer = client.lines(1)) != "VFOA\n";) {
    ASSERT_FALSE(answer.empty()) << "no answer after " << blocks << " blocks";
    if (answer == "done\n") ++blocks;
  }
  EXPECT_EQ(blocks, 130U);
  client.send("v\r");
  EXPECT_EQ(client.lines(1), "VFOA\n");
  client.send("v\rs\r\n\\chk_vfo\n");
  EXPECT_EQ(client.lines(4), "VFOA\n0\nVFOA\n1\n");
}

}  // namespace

namespace {

// A request as a program sends it, and what its answer must be: exactly `answer` when one is
// given, else any answer of `lines` lines that is not an error.
struct sent_line {
  std::string request;
  std::string answer;
  std::size_t lines = 1;
};

void drive(connection& program, const std::vector<sent_line>& sequence, const char* who) {
  for (const sent_line& s : sequence) {
    if (s.request == "\\dump_state") {
      // The state block, as long as it is, ends with "done".
      program.send(s.request + "\n");
      std::string line;
      while (!(line = program.lines(1)).empty() && line != "done\n") {
      }
      EXPECT_EQ(line, "done\n") << who;
      continue;
    }
    const std::size_t lines =
        s.answer.empty()
            ? s.lines
            : static_cast<std::size_t>(std::count(s.answer.begin(), s.answer.end(), '\n'));
    const std::string got = program.ask(s.request, lines);
    if (s.answer.empty()) {
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), static_cast<std::ptrdiff_t>(lines))
          << who << ": " << s.request << " answered " << got;
      EXPECT_FALSE(got.starts_with("RPRT -")) << who << ": " << s.request << " answered " << got;
    } else {
      EXPECT_EQ(got, s.answer) << who << ": " << s.request;
    }
  }
}

// The lines WSJT-X 2.6.1, fldigi 4.1.23 and grig 0.9.0 send through the library's client (in
// VFO mode, which \chk_vfo asks for), as a logging proxy recorded them on k2term's port: each
// one's open, WSJT-X's resolution probe, band change and tune with Split = Rig and Data/Pkt,
// fldigi's poll of f and m and its tune, grig's poll.
TEST(NetworkTruthClients, TheSequencesRealProgramsSend) {
  k2term_on_sim rig(/*fast=*/false);
  connection wsjtx(rig.port);
  ASSERT_FALSE(wsjtx.ask("v").starts_with("RPRT"));  // the start-up is carried out
  // What the library's client asks when it opens, answered from what the radio holds now.
  const auto open = [&] {
    const radio_state now = rig.radio.state();
    const bool split = now.transmit_vfo != now.receive_vfo;
    return std::vector<sent_line>{
        {"\\chk_vfo", "1\n"},
        {"\\dump_state", ""},
        {"v", "VFOA\n"},
        {"f VFOA", hz_line(now.vfo_a_hz)},
        {"f VFOB", hz_line(now.vfo_b_hz)},
        {"s VFOA", split ? "1\nVFOB\n" : "0\nVFOA\n"},
        {"m VFOA", "", 2},
    };
  };
  const auto wsjtx_poll = std::vector<sent_line>{
      {"v", "VFOA\n"},   {"s VFOA", "", 2}, {"f VFOA", ""},
      {"m VFOA", "", 2}, {"t VFOA", ""},    {"l VFOA STRENGTH", ""},
  };
  drive(wsjtx, open(), "WSJT-X");
  drive(wsjtx,
        {{"F VFOA 7041055.000000", "RPRT 0\n"},
         {"f VFOA", "7041050\n"},  // it learns the radio's 10 Hz step from the read-back
         {"F VFOA 7041040.000000", "RPRT 0\n"},
         {"f VFOA", "7041040\n"}},
        "WSJT-X");
  drive(wsjtx, wsjtx_poll, "WSJT-X");
  // Band change with Split = Rig and Data/Pkt, then Tune.
  drive(wsjtx,
        {{"F VFOA 14074000.000000", "RPRT 0\n"},
         {"\\get_lock_mode", "0\n"},
         {"M VFOA PKTUSB -1", "RPRT 0\n"},
         {"F VFOA 14074000.000000", "RPRT 0\n"},
         {"\\get_lock_mode", "0\n"},
         {"m VFOA", "", 2},
         {"S VFOA 1 VFOB", "RPRT 0\n"},
         {"f VFOB", ""},
         {"I VFOA 14074500.000000", "RPRT 0\n"},
         {"X VFOA PKTUSB -1", "RPRT 0\n"},
         {"X VFOA PKTUSB -1", "RPRT 0\n"},
         {"T VFOA 1", "RPRT 0\n"},
         {"v", "VFOA\n"},
         {"s VFOA", "1\nVFOB\n"},
         {"f VFOA", "14074000\n"},
         {"f VFOB", "14074500\n"},
         {"t VFOA", "1\n"}},
        "WSJT-X");
  const radio_state tuning = rig.radio.state();
  EXPECT_TRUE(tuning.transmitting);
  EXPECT_EQ(tuning.transmit_vfo, 1);
  EXPECT_EQ(tuning.vfo_b_hz, 14'074'500) << "WSJT-X's transmit frequency";
  EXPECT_EQ(tuning.mode, operating_mode::rtty_reverse) << "PKTUSB, as the library's driver has it";
  drive(wsjtx, {{"T VFOA 0", "RPRT 0\n"}, {"t VFOA", "0\n"}}, "WSJT-X");

  connection fldigi(rig.port);
  drive(fldigi, open(), "fldigi");
  drive(fldigi, {{"T VFOA 0", "RPRT 0\n"}, {"T VFOA 0", "RPRT 0\n"}}, "fldigi");
  for (int poll = 0; poll < 5; ++poll) {
    drive(fldigi, {{"f VFOA", "14074000\n"}, {"m VFOA", "", 2}}, "fldigi");
  }
  drive(fldigi, {{"T VFOA 3", "RPRT 0\n"}, {"t VFOA", "1\n"}, {"T VFOA 0", "RPRT 0\n"}}, "fldigi");

  connection grig(rig.port);
  // The operator sets RIT on the radio, which reports it; once the report has come over the
  // line, j reads it from that.
  rig.radio.operate([](k2sim::radio& k2) { return k2.front_panel_rit(230); });
  ASSERT_TRUE(eventually([&] { return grig.ask("j") == "230\n"; }));
  drive(grig, open(), "grig");
  drive(grig,
        {{"j VFOA", "230\n"},
         {"z VFOA", "0\n"},
         {"l VFOA RFPOWER", ""},
         {"l VFOA STRENGTH", ""},
         {"l VFOA STRENGTH", ""},
         {"j VFOA", "230\n"},
         {"l VFOA STRENGTH", ""},
         {"f VFOA", "14074000\n"},
         {"t VFOA", "0\n"},
         {"v", "VFOA\n"},
         {"s VFOA", "1\nVFOB\n"},
         {"m VFOA", "", 2}},
        "grig");
  EXPECT_FALSE(rig.radio.state().transmitting);
}

}  // namespace
