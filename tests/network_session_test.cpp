// One connection's requests against a fake radio: what is answered from the radio's
// reports, what is asked for and when, and what goes on the line for a set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_rig_link.h"
#include "net/rigctl_session.h"

namespace k2term {
namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;

class RigctlSession : public ::testing::Test {
 protected:
  // A radio that has reported what the start-up and AI2 give.
  void report_all() {
    rig.report("FA", "00014060120");
    rig.report("FB", "00007040000");
    rig.report("FR", "0");
    rig.report("FT", "0");
    rig.report("MD", "3");
    rig.report("FW", "0500");
  }

  std::optional<std::string> run(const char* line) { return session.run(line, now); }

  fake_rig_link rig;
  rigctl_queries queries;
  rigctl_session session{rig, queries};
  rigctl_session::clock::time_point now{};
};

TEST_F(RigctlSession, ReportedValuesAreAnsweredWithNothingSent) {
  report_all();
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"f", "14060120\n"},  {"+f", "get_freq:\nFrequency: 14060120\nRPRT 0\n"},
      {"m", "CW\n500\n"},   {"v", "VFOA\n"},
      {"s", "0\nVFOA\n"},   {"\\get_powerstat", "1\n"},
      {"\\chk_vfo", "0\n"}, {"\\get_lock_mode", "0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.answer) << c.line;
  EXPECT_EQ(rig.sent(), strings{});

  rig.report("FT", "1");
  rig.report("MD", "9");
  rig.report("FW", "2400");
  EXPECT_EQ(run("s"), "1\nVFOB\n");
  EXPECT_EQ(run("m"), "RTTYR\n2400\n");
  rig.report("FR", "1");
  EXPECT_EQ(run("v"), "VFOB\n");
  EXPECT_EQ(run("s"), "0\nVFOB\n");
  EXPECT_EQ(rig.sent(), strings{});
}

TEST_F(RigctlSession, NeverReportedValueIsAskedForOnceAndWaitsForTheAnswer) {
  EXPECT_EQ(run("f"), std::nullopt);
  EXPECT_TRUE(session.waiting());
  EXPECT_EQ(rig.sent(), strings{"FA;ID;"});
  EXPECT_EQ(session.resume(now + 100ms), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"FA;ID;"});  // waiting asks nothing more
  rig.report("FA", "00007040000");
  EXPECT_EQ(session.resume(now + 150ms), std::nullopt) << "answered only once the marker is back";
  rig.report("ID", "017");
  EXPECT_EQ(session.resume(now + 200ms), "7040000\n");
  EXPECT_FALSE(session.waiting());
  EXPECT_EQ(run("f"), "7040000\n");  // stored now
  EXPECT_EQ(rig.sent(), strings{"FA;ID;"});
}

TEST_F(RigctlSession, ModeWaitsForBothOfItsWords) {
  rig.report("MD", "2");
  EXPECT_EQ(run("m"), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"FW;ID;"});
  rig.answer("FW", "2700");
  EXPECT_EQ(session.resume(now), "USB\n2700\n");
}

TEST_F(RigctlSession, ReadAfterASetAsksTheRadioAgain) {
  report_all();
  EXPECT_EQ(run("F 7040000"), "RPRT 0\n");
  EXPECT_EQ(run("f"), std::nullopt);
  EXPECT_EQ(rig.sent(), (strings{"FA00007040000;", "FA;ID;"}));
  // The store still holds the figure from before the set: not an answer. Nor is a reply
  // the radio made before it carried out the set, still on its way when the query went.
  EXPECT_EQ(session.resume(now + 10ms), std::nullopt);
  rig.report("FA", "00014060120");
  EXPECT_EQ(session.resume(now + 15ms), std::nullopt);
  rig.answer("FA", "00007040000");
  EXPECT_EQ(session.resume(now + 20ms), "7040000\n");

  // A report of the word that comes after a set, but from before it, does not make the
  // stored figure current: only an answer to a query sent after the set does.
  EXPECT_EQ(run("F 7050000"), "RPRT 0\n");
  rig.report("FA", "00007040000");
  rig.clear_sent();
  EXPECT_EQ(run("f"), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"FA;ID;"});
  rig.answer("FA", "00007050000");
  EXPECT_EQ(session.resume(now + 30ms), "7050000\n");
  EXPECT_EQ(run("f"), "7050000\n") << "confirmed now: answered from the store";
}

TEST_F(RigctlSession, MeterTransmitAndPowerAreAskedEachTime) {
  const struct {
    const char* line;
    const char* word;
    const char* data;
    const char* answer;
  } cases[] = {
      {"l STRENGTH", "SM", "0009", "-18\n"},
      {"l STRENGTH", "SM", "0000", "-54\n"},
      {"+l STRENGTH", "SM", "0012", "get_level: STRENGTH\n-6\nRPRT 0\n"},
      {"t", "TQ", "0", "0\n"},
      {"t", "TQ", "1", "1\n"},
      {"l RFPOWER", "PC", "075", "0.500000\n"},
      {"\\get_level RFPOWER", "PC", "015", "0.100000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    rig.report(c.word, c.data);  // an older reading is there, but it is not current
    rig.clear_sent();
    ASSERT_EQ(run(c.line), std::nullopt);
    EXPECT_EQ(rig.sent(), strings{std::string(c.word) + ";ID;"});
    rig.answer(c.word, c.data);
    EXPECT_EQ(session.resume(now), c.answer);
  }
}

TEST_F(RigctlSession, RequestsWaitingTogetherShareOneQuery) {
  rigctl_session other(rig, queries);
  EXPECT_EQ(run("f"), std::nullopt);
  EXPECT_EQ(other.run("+f", now + 5ms), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"FA;ID;"});
  rig.answer("FA", "00003560000");
  EXPECT_EQ(session.resume(now + 10ms), "3560000\n");
  EXPECT_EQ(other.resume(now + 10ms), "get_freq:\nFrequency: 3560000\nRPRT 0\n");

  // A set between two reads means the second cannot take the first one's answer.
  rig.report("SM", "0001");
  EXPECT_EQ(run("F 3570000"), "RPRT 0\n");
  rig.clear_sent();
  EXPECT_EQ(run("f"), std::nullopt);
  EXPECT_EQ(other.run("F 3580000", now), "RPRT 0\n");
  EXPECT_EQ(rigctl_session(rig, queries).run("f", now), std::nullopt);
  EXPECT_EQ(rig.sent(), (strings{"FA;ID;", "FA00003580000;", "FA;ID;"}));
}

TEST_F(RigctlSession, SetsGoOutInTheRadiosForm) {
  report_all();
  rig.set_filter_width(1, 2400);
  rig.set_filter_width(2, 1800);
  rig.set_filter_width(3, 500);
  rig.set_filter_width(4, 250);
  const struct {
    const char* line;
    const char* sent;
    const char* unconfirmed;  // the words a read must ask the radio for again
  } cases[] = {
      {"F 14060120", "FA00014060120;", "FA"},
      {"\\set_freq 1830000.4", "FA00001830000;", "FA"},
      {"M USB -1", "MD2;", "MD FW"},
      {"M LSB 0", "MD1;FW00001;", "MD FW"},
      {"M CW 500", "MD3;FW00003;", "MD FW"},
      {"M CWR 400", "MD7;FW00003;", "MD FW"},
      {"M RTTY 2000", "MD6;FW00001;", "MD FW"},
      {"M RTTYR 200", "MD9;FW00004;", "MD FW"},
      {"V VFOA", "FR0;", "FR FT"},
      {"V VFOB", "FR1;", "FR FT"},
      {"S 1 VFOB", "FT1;", "FT"},
      {"S 1 VFOA", "FT0;", "FT"},
      {"S 0 VFOB", "FT0;", "FT"},  // split off: transmit on the receive VFO (A)
      {"T 1", "TX;", "TQ"},
      {"T 0", "RX;", "TQ"},
      {"L RFPOWER 0.5", "PC075;", "PC"},
      {"L RFPOWER 1", "PC150;", "PC"},
      {"L RFPOWER 0", "PC000;", "PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    rig.report("FR", "0");  // split off reads the receive VFO
    rig.clear_sent();
    // A connection of its own each time: an earlier case's set of FR would make the split
    // off ask for it first.
    rigctl_queries fresh;
    EXPECT_EQ(rigctl_session(rig, fresh).run(c.line, now), "RPRT 0\n");
    EXPECT_EQ(rig.sent(), strings{c.sent});
    std::string unconfirmed;
    for (const char* word : {"FA", "MD", "FW", "FR", "FT", "TQ", "PC"}) {
      if (!fresh.unconfirmed(rig, word)) continue;
      if (!unconfirmed.empty()) unconfirmed += ' ';
      unconfirmed += word;
    }
    EXPECT_EQ(unconfirmed, c.unconfirmed);
  }
  EXPECT_EQ(run("+F 7000000"), "set_freq: 7000000\nRPRT 0\n");
}

TEST_F(RigctlSession, ModeSetWithFilterWidthsUnknownKeepsTheFilter) {
  EXPECT_EQ(run("M USB 2400"), "RPRT 0\n");
  rig.set_filter_width(2, 700);
  EXPECT_EQ(run("M CW 2400"), "RPRT 0\n");  // only one width known: the widest known
  EXPECT_EQ(rig.sent(), (strings{"MD2;", "MD3;FW00002;"}));
}

TEST_F(RigctlSession, SplitOffAsksForTheReceiveVfoWhenItIsNotCurrent) {
  EXPECT_EQ(run("S 0 VFOA"), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"FR;ID;"});
  rig.answer("FR", "1");
  EXPECT_EQ(session.resume(now), "RPRT 0\n");
  EXPECT_EQ(rig.sent(), (strings{"FR;ID;", "FT1;"}));
}

TEST_F(RigctlSession, LostLineAnswersAnErrorNeverTheOldFigure) {
  report_all();
  rig.set_line_up(false);
  for (const char* line : {"f", "m", "v", "s", "t", "l STRENGTH", "F 7000000", "M USB 0", "V VFOB",
                           "T 1", "\\get_powerstat"}) {
    EXPECT_EQ(run(line), "RPRT -9\n") << line;
  }
  EXPECT_EQ(run("+f"), "get_freq:\nRPRT -9\n");
  EXPECT_EQ(rig.sent(), strings{});
  // What needs no radio is still answered.
  EXPECT_EQ(run("\\chk_vfo"), "0\n");
  EXPECT_EQ(run("F x"), "RPRT -1\n");

  // Lost while a request waits for its answer.
  rig.set_line_up(true);
  EXPECT_EQ(run("t"), std::nullopt);
  rig.set_line_up(false);
  EXPECT_EQ(session.resume(now + 1ms), "RPRT -9\n");
  EXPECT_FALSE(session.waiting());
}

TEST_F(RigctlSession, UnansweredQueryTimesOut) {
  EXPECT_EQ(run("+f"), std::nullopt);
  EXPECT_EQ(session.deadline(), now + rigctl_session::answer_wait);
  EXPECT_EQ(session.resume(now + rigctl_session::answer_wait - 1ms), std::nullopt);
  EXPECT_EQ(session.resume(now + rigctl_session::answer_wait), "get_freq:\nRPRT -5\n");
  EXPECT_FALSE(session.waiting());
  // After a timed-out query the next read asks again rather than joining a dead one.
  rig.clear_sent();
  EXPECT_EQ(session.run("f", now + 3s), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"FA;ID;"});
}

TEST_F(RigctlSession, UnreadableStoredRepliesAreAProtocolError) {
  const struct {
    const char* line;
    const char* word;
    const char* data;
  } cases[] = {
      {"f", "FA", ""},  {"f", "FA", "0001406012x"},   {"v", "FR", "2"},
      {"t", "TQ", "x"}, {"l STRENGTH", "SM", "-001"}, {"l RFPOWER", "PC", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    rig.report(c.word, c.data);
    std::optional<std::string> answer = run(c.line);
    if (!answer) {
      rig.answer(c.word, c.data);
      answer = session.resume(now);
    }
    EXPECT_EQ(answer, "RPRT -8\n");
  }
  report_all();
  rig.report("MD", "4");
  EXPECT_EQ(run("m"), "RPRT -8\n");
}

TEST_F(RigctlSession, QuitAnswersAndFinishes) {
  EXPECT_FALSE(session.finished());
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(run("q"), "RPRT 0\n");
  EXPECT_TRUE(session.finished());
}

}  // namespace
}  // namespace k2term
