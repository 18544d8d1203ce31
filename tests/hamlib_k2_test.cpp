// The rig-control library's own K2 driver (model 2021), run through the library's programs as a
// user runs them, against the simulated K2; what the radio then holds is read from the server.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hamlib_tool.h"
#include "rig_wait.h"
#include "sim/controller_end.h"
#include "sim/server.h"

namespace {

using hamlib_test::find_on_path;
using hamlib_test::tool_process;
using k2sim::operating_mode;
using k2sim::radio_state;
using k2sim::server;
using namespace std::chrono_literals;

// What the driver prints for `l STRENGTH` for each SM reading the simulator gives.
const std::map<int, std::string> strength_for_reading{
    {0, "-54"}, {2, "-46"},  {3, "-42"}, {5, "-34"}, {6, "-30"}, {8, "-22"},
    {9, "-18"}, {11, "-10"}, {12, "-6"}, {14, "2"},  {15, "6"},
};

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \n") - first + 1);
}

template <typename Done>
bool eventually(Done done) {
  return k2rig::eventually(done, k2rig::in(60s), 5ms);
}

// The S meter readings the radio sent, so a printed strength can be matched to its reading.
// Shared with the server's hook, which may outlive the test's own copy.
class meter_watch {
 public:
  explicit meter_watch(server& srv) {
    srv.on_reply([seen = seen_](std::string_view reply) {
      if (reply.substr(0, 2) != "SM") return;
      std::lock_guard lock(seen->mutex);
      seen->last = std::stoi(std::string(reply.substr(2, 4)));
    });
  }
  int last() {
    std::lock_guard lock(seen_->mutex);
    return seen_->last;
  }

 private:
  struct reading {
    std::mutex mutex;
    int last = -1;
  };
  std::shared_ptr<reading> seen_ = std::make_shared<reading>();
};

class HamlibK2 : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!find_on_path("rigctl")) GTEST_SKIP() << "rigctl not installed (package libhamlib-utils)";
  }
  std::vector<std::string> driver_on(server& srv) {
    return {"rigctl", "-m", "2021", "-r", srv.slave_path(), "-s", "4800"};
  }
};

TEST_P(HamlibK2, DriverRunsTheRadio) {
  server srv({.fast = GetParam()});
  meter_watch meter(srv);
  srv.start();
  srv.operate([](k2sim::radio& k2) {
    k2.front_panel_rit(-150);
    return k2.execute("XT1");
  });
  tool_process rig(driver_on(srv));
  ASSERT_EQ(trimmed(rig.until_prompt()), "") << "the driver did not open the radio";
  auto said = [&](const char* line) { return trimmed(rig.command(line)); };

  EXPECT_EQ(said("j"), "RIT: -150");
  EXPECT_EQ(said("z"), "XIT: -150");

  EXPECT_EQ(said("f"), "Frequency: 7040000");
  EXPECT_EQ(said("F 14060000"), "");
  EXPECT_EQ(srv.state().vfo_a_hz, 14'060'000);
  EXPECT_EQ(said("f"), "Frequency: 14060000");

  // A passband picks the crystal filter of that width in the mode.
  EXPECT_EQ(said("M USB 2300"), "");
  EXPECT_EQ(srv.state().mode, operating_mode::usb);
  EXPECT_EQ(srv.state().filter, 2);
  EXPECT_EQ(said("m"), "Mode: USB\nPassband: 2300");
  EXPECT_EQ(said("M CW 400"), "");
  EXPECT_EQ(srv.state().mode, operating_mode::cw);
  EXPECT_EQ(srv.state().filter, 3);
  EXPECT_EQ(said("m"), "Mode: CW\nPassband: 400");

  EXPECT_EQ(said("V VFOB"), "");
  EXPECT_EQ(srv.state().receive_vfo, 1);
  EXPECT_EQ(said("v"), "VFO: VFOB");
  EXPECT_EQ(said("V VFOA"), "");
  EXPECT_EQ(srv.state().receive_vfo, 0);

  EXPECT_EQ(said("S 1 VFOB"), "");
  EXPECT_EQ(srv.state().receive_vfo, 0);
  EXPECT_EQ(srv.state().transmit_vfo, 1);
  EXPECT_EQ(said("s"), "Split: 1\nTX VFO: VFOB");
  EXPECT_EQ(said("S 0 VFOA"), "");
  EXPECT_EQ(srv.state().transmit_vfo, 0);
  EXPECT_EQ(said("s"), "Split: 0\nTX VFO: VFOA");

  // The S meter on receive, and on transmit the power, ten dots' worth at PC150.
  const std::string received = said("l STRENGTH");
  ASSERT_TRUE(strength_for_reading.count(meter.last())) << meter.last();
  EXPECT_EQ(received, "Level Value: " + strength_for_reading.at(meter.last()));
  EXPECT_EQ(said("t"), "PTT: 0");
  EXPECT_EQ(said("T 1"), "");
  EXPECT_TRUE(srv.state().transmitting);
  EXPECT_EQ(said("t"), "PTT: 1");
  EXPECT_EQ(said("l STRENGTH"), "Level Value: " + strength_for_reading.at(5));
  EXPECT_EQ(said("T 0"), "");
  EXPECT_FALSE(srv.state().transmitting);
  EXPECT_EQ(said("t"), "PTT: 0");

  // Reading the power probes the range with settings beyond it; the power is left as it was.
  EXPECT_EQ(said("l RFPOWER"), "Level Value: 0.333333");
  EXPECT_EQ(srv.state().power, 50);
  EXPECT_EQ(said("L RFPOWER 0.2"), "");
  EXPECT_EQ(srv.state().power, 30);
  EXPECT_EQ(said("l RFPOWER"), "Level Value: 0.200000");
  EXPECT_EQ(srv.state().power, 30);

  EXPECT_EQ(said("\\get_powerstat"), "Power Status: 1");

  EXPECT_EQ(said("b CQ TEST"), "");
  EXPECT_TRUE(eventually([&] {
    const radio_state now = srv.state();
    return (now.cw.sent() + now.cw.queued()).find("CQ TEST") != std::string::npos;
  }));
  // The keyer sends it at its speed while the buffer empties. (Typed at the prompt, the text
  // keeps the space before it.)
  EXPECT_TRUE(eventually([&] {
    return srv.state().cw.sent().find("CQ TEST") != std::string::npos;
  })) << "sent '"
      << srv.state().cw.sent() << "', waiting '" << srv.state().cw.queued() << "'";

  rig.finish();
  EXPECT_EQ(rig.status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Line, HamlibK2, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Fast" : "Paced";
                         });

class HamlibK2Fast : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_on_path("rigctl") || !find_on_path("rigctld")) {
      GTEST_SKIP() << "rigctl or rigctld not installed (package libhamlib-utils)";
    }
  }
};

TEST_F(HamlibK2Fast, NetworkServerServesTheLibrarysClient) {
  bool transmitted = false;  // before the server, so it outlives the hook
  server srv({.fast = true});
  srv.on_command([&](std::string_view command) {
    // Called on the serving thread, where the state may be read at once.
    if (command == "RX" && srv.state().transmitting) transmitted = true;
  });
  srv.start();
  // The library's server cannot be handed a socket, so it binds a port that was free a moment
  // ago; if another test's server took it meanwhile, it ends, and it is started again.
  int port = 0;
  std::unique_ptr<tool_process> daemon;
  for (int attempt = 0; attempt < 5 && !daemon; ++attempt) {
    port = hamlib_test::free_loopback_port();
    daemon = std::make_unique<tool_process>(std::vector<std::string>{
        "rigctld", "-m", "2021", "-r", srv.slave_path(), "-s", "4800", "-T", "127.0.0.1", "-t",
        std::to_string(port)});
    if (!hamlib_test::wait_until_listening(daemon->pid(), port, 90s)) daemon.reset();
  }
  ASSERT_TRUE(daemon) << "rigctld never listened";
  tool_process client({"rigctl", "-m", "2", "-r", "127.0.0.1:" + std::to_string(port), "F",
                       "3550000", "f", "M", "LSB", "2100", "m", "T", "1", "t", "T", "0", "t",
                       "get_powerstat"});
  EXPECT_EQ(client.finish(), "3550000\nLSB\n2100\n1\n0\n1\n");
  EXPECT_EQ(client.status(), 0);
  daemon->terminate();
  srv.on_command(nullptr);
  const radio_state now = srv.state();
  EXPECT_EQ(now.vfo_a_hz, 3'550'000);
  EXPECT_EQ(now.band, 1U);
  EXPECT_EQ(now.mode, operating_mode::lsb);
  EXPECT_EQ(now.filter, 3);
  EXPECT_TRUE(transmitted);
  EXPECT_FALSE(now.transmitting);
}

// The driver leaves the radio at AI0 and K20; k2term then starts with AI2 and K22 and gets what
// it would from a radio fresh from power-on, and the driver, coming back, finds k2term's tuning.
TEST_F(HamlibK2Fast, DriverAndK2termShareTheRadio) {
  server srv({.fast = true});
  srv.start();
  auto driver = [&](const char* command) {
    tool_process rig({"rigctl", "-m", "2021", "-r", srv.slave_path(), "-s", "4800", command});
    std::string printed = rig.finish();
    EXPECT_EQ(rig.status(), 0);
    return printed;
  };
  EXPECT_EQ(driver("f"), "7040000\n");
  EXPECT_EQ(srv.state().report_mode, 0);
  EXPECT_EQ(srv.state().command_set, 0);
  {
    k2sim::controller_end k2term(srv.slave_path());
    k2term.send("AI2;K22;PC050;UP1;RC;DS;FW00001;GT;NB;KS;");
    EXPECT_EQ(k2term.read_replies(9),
              "FA00007040010;FB00007040000;FR0;FT0;DS00704\xb0"
              "01\x80H;FW200010;GT0041;NB01;KS020;");
    k2term.send("UP4;");
    EXPECT_EQ(k2term.read_replies(4), "FA00007041010;FB00007040000;FR0;FT0;");
  }
  EXPECT_EQ(driver("f"), "7041010\n");
}

}  // namespace
