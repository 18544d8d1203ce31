// Who holds the transmitter among the network port's clients, against a fake radio on a
// clock the test moves: the status lines the operator sees, the port's own RX; when the last
// client that keyed the radio has gone or kept it keyed too long, and the hold that has every
// way out of the program unkey the radio.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_rig_link.h"
#include "net/marker_ledger.h"
#include "net/rigctl_session.h"
#include "net/rigctl_turns.h"
#include "net/transmit_guard.h"

namespace k2term {
namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;

class TransmitGuard : public ::testing::Test {
 protected:
  explicit TransmitGuard(std::chrono::seconds limit = 180s) : guard(rig, turns, limit) {
    rig.answer_queries(true);
  }

  rigctl_session& client(const std::string& name) {
    auto& s = sessions[name];
    if (!s) s = std::make_unique<rigctl_session>(rig, turns, session_context{name, &guard});
    return *s;
  }

  // One round of the server's loop, as often as it takes to carry a request out.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      turns.update(now);
      guard.update(now);
      for (auto& [name, s] : sessions) (void)s->resume(now);
      turns.update(now);
    }
  }

  std::string ask(const std::string& name, const std::string& line) {
    auto answer = client(name).run(line, now);
    for (int i = 0; !answer && i < 8; ++i) {
      turns.update(now);
      guard.update(now);
      answer = client(name).resume(now);
    }
    return answer.value_or("(no answer)");
  }

  // The client's connection ends, as the server ends it.
  void leave(const std::string& name) {
    guard.gone(name, client(name).keying_on_line());
    sessions.erase(name);
    settle();
  }

  // The radio's commands since the last look, without the markers.
  strings commands() {
    strings all = rig.commands();
    std::erase(all, "K2");
    strings fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }

  fake_rig_link rig;
  marker_ledger markers{rig};
  rigctl_turns turns{rig, markers};
  transmit_guard guard;
  std::map<std::string, std::unique_ptr<rigctl_session>> sessions;
  rigctl_session::clock::time_point now{};
  std::size_t seen = 0;
};

// Each step: a client's request or its leaving, and what follows from it on the operator's
// screen and on the radio's line, and whether the ways out must unkey the radio afterwards.
TEST_F(TransmitGuard, TheLastClientThatKeyedTheRadioTakesItsTransmissionWithIt) {
  struct step {
    std::string client;
    std::string request;  // empty: the client leaves
    strings lines;
    strings sent;
    bool held;
  };
  const step steps[] = {
      // Keyed by one, then gone: unkeyed.
      {"A", "T 1", {"Transmit: keyed by A"}, {"TX"}, true},
      {"A", "", {"Transmit: A has gone: unkeyed"}, {"RX"}, false},
      // Keyed by two: the first to go leaves it keyed for the other.
      {"A", "T 1", {"Transmit: keyed by A"}, {"TX"}, true},
      {"B", "T 2", {"Transmit: keyed by B"}, {"TX"}, true},
      {"A", "", {"Transmit: A has gone: still keyed by B"}, {}, true},
      {"B", "", {"Transmit: B has gone: unkeyed"}, {"RX"}, false},
      // Unkeyed by another client: the one that keyed owes nothing when it goes.
      {"A", "T 1", {"Transmit: keyed by A"}, {"TX"}, true},
      {"C", "T 0", {"Transmit: unkeyed by C"}, {"RX"}, false},
      {"A", "", {}, {}, false},
      // An unkey with nobody keyed is no news, and a client that never keyed owes nothing.
      {"C", "T 0", {}, {"RX"}, false},
      {"C", "", {}, {}, false},
      // A keying repeated is one transmission.
      {"A", "T 1", {"Transmit: keyed by A"}, {"TX"}, true},
      {"A", "T 1", {}, {"TX"}, true},
      {"A", "T 0", {"Transmit: unkeyed by A"}, {"RX"}, false},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.client + " " + (s.request.empty() ? "leaves" : s.request));
    if (s.request.empty()) {
      leave(s.client);
    } else {
      EXPECT_EQ(ask(s.client, s.request), "RPRT 0\n");
      settle();
    }
    EXPECT_EQ(rig.take_status_lines(), s.lines);
    EXPECT_EQ(commands(), s.sent);
    EXPECT_EQ(rig.transmitter_held(), s.held);
  }
}

// A client that goes while its keying is still on the line has the radio unkeyed behind it:
// the radio carries the TX out first.
TEST_F(TransmitGuard, AKeyingOnTheLineWhenTheClientGoesIsUnkeyedBehindIt) {
  rig.set_behaviour(fake_rig_link::behaviour::paused);
  EXPECT_FALSE(client("A").run("T 1", now));
  turns.update(now);
  EXPECT_TRUE(client("A").keying_on_line());
  EXPECT_TRUE(rig.transmitter_held()) << "held from the moment the keying is queued";
  guard.gone("A", client("A").keying_on_line());
  sessions.erase("A");
  rig.resume();
  settle();
  EXPECT_EQ(commands(), (strings{"TX", "RX"}));
  EXPECT_EQ(rig.take_status_lines(), strings{"Transmit: A has gone: unkeyed"});
  EXPECT_FALSE(rig.transmitter_held());

  // A keying that never got its turn keys nothing, and its client owes nothing.
  rig.set_behaviour(fake_rig_link::behaviour::paused);
  EXPECT_FALSE(client("B").run("L RFPOWER 0.5", now));
  turns.update(now);
  EXPECT_FALSE(client("C").run("T 1", now));
  guard.gone("C", client("C").keying_on_line());
  sessions.erase("C");
  rig.resume();
  settle();
  EXPECT_EQ(commands(), strings{"PC075"});
  EXPECT_EQ(rig.take_status_lines(), strings{});
  EXPECT_FALSE(rig.transmitter_held());
}

// A line that comes back: the controller has unkeyed the radio before the new generation
// reached the port, so the port forgets who had keyed and sends nothing itself.
TEST_F(TransmitGuard, ALineThatCameBackEndsTheKeyingFromBefore) {
  EXPECT_EQ(ask("A", "T 1"), "RPRT 0\n");
  settle();
  (void)commands();
  (void)rig.take_status_lines();
  rig.new_generation();
  settle();
  EXPECT_EQ(rig.take_status_lines(),
            strings{"Transmit: A keyed before the line was lost: unkeyed"});
  EXPECT_FALSE(rig.transmitter_held());
  leave("A");
  EXPECT_EQ(commands(), strings{});
  EXPECT_EQ(rig.take_status_lines(), strings{});

  // A client that goes while the line is lost leaves the unkeying to the line's return, and
  // the ways out hold the transmitter until then.
  EXPECT_EQ(ask("B", "T 1"), "RPRT 0\n");
  settle();
  (void)commands();
  (void)rig.take_status_lines();
  rig.set_line_up(false);
  leave("B");
  EXPECT_EQ(rig.take_status_lines(),
            strings{"Transmit: B has gone: unkeyed when the line comes back"});
  EXPECT_TRUE(rig.transmitter_held());
  now += 10s;
  settle();
  EXPECT_EQ(commands(), strings{});
  rig.set_line_up(true);
  rig.new_generation();
  settle();
  EXPECT_FALSE(rig.transmitter_held());
  EXPECT_EQ(commands(), strings{});
  EXPECT_EQ(rig.take_status_lines(), strings{});
}

class TransmitTimeOut : public TransmitGuard, public ::testing::WithParamInterface<int> {
 protected:
  TransmitTimeOut() : TransmitGuard(std::chrono::seconds(GetParam())) {}
};

// The transmission ends by itself at the limit, counted from its start: a keying repeated
// does not restart it. A limit of 0 never ends it.
TEST_P(TransmitTimeOut, AClientsTransmissionEndsAtTheLimit) {
  const std::chrono::seconds limit(GetParam());
  const auto start = now;
  EXPECT_EQ(ask("A", "T 1"), "RPRT 0\n");
  settle();
  now += 60s;
  EXPECT_EQ(ask("A", "T 1"), "RPRT 0\n");
  settle();
  (void)commands();
  (void)rig.take_status_lines();
  if (limit.count() == 0) {
    EXPECT_EQ(guard.deadline(), std::nullopt);
    now += 24h;
    settle();
    EXPECT_EQ(commands(), strings{});
    EXPECT_TRUE(rig.transmitter_held());
    return;
  }
  ASSERT_EQ(guard.deadline(), start + limit);
  now = start + limit - 1ms;
  settle();
  EXPECT_EQ(commands(), strings{});
  now = start + limit;
  settle();
  EXPECT_EQ(rig.take_status_lines(),
            strings{"Transmit: keyed by A for " + std::to_string(limit.count()) + " s: unkeyed"});
  EXPECT_EQ(commands(), strings{"RX"});
  EXPECT_EQ(ask("A", "t"), "0\n");
  EXPECT_EQ(commands(), strings{"TQ"});
  EXPECT_FALSE(rig.transmitter_held());
  EXPECT_EQ(guard.deadline(), std::nullopt);
  leave("A");
  EXPECT_EQ(commands(), strings{});
}

INSTANTIATE_TEST_SUITE_P(Limits, TransmitTimeOut, testing::Values(180, 61, 0));

}  // namespace
}  // namespace k2term
