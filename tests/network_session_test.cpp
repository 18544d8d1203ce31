// One connection's requests against a fake radio, through the port's turns and its ledger of
// markers: what is answered from the radio's reports, what is asked for and when, what goes
// on the line for a set, and what the radio's verdict makes of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_rig_link.h"
#include "net/marker_ledger.h"
#include "net/rigctl_session.h"
#include "net/rigctl_turns.h"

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

  // Runs a request and moves the turns on until it is answered or waits on the radio.
  std::optional<std::string> run(const std::string& line, rigctl_session& s) {
    auto answer = s.run(line, now);
    for (int i = 0; !answer && i < 8; ++i) {
      turns.update(now);
      answer = s.resume(now);
    }
    return answer;
  }
  std::optional<std::string> run(const std::string& line) { return run(line, session); }

  // Lets time pass with nothing from the radio, and moves the turns on.
  std::optional<std::string> wait(std::chrono::milliseconds d, rigctl_session& s) {
    now += d;
    turns.update(now);
    auto answer = s.resume(now);
    turns.update(now);
    return answer ? answer : s.resume(now);
  }
  std::optional<std::string> wait(std::chrono::milliseconds d) { return wait(d, session); }

  fake_rig_link rig;
  marker_ledger markers{rig};
  rigctl_turns turns{rig, markers};
  rigctl_session session{rig, turns};
  rigctl_session::clock::time_point now{};
};

TEST_F(RigctlSession, ReportedValuesAreAnsweredWithNothingSent) {
  report_all();
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"f", "14060120\n"},
      {"f VFOA", "14060120\n"},
      {"f VFOB", "7040000\n"},
      {"+f", "get_freq:\nFrequency: 14060120\nRPRT 0\n"},
      {"m", "CW\n500\n"},
      {"x VFOA", "CW\n500\n"},
      {"v", "VFOA\n"},
      {"s", "0\nVFOA\n"},
      {"i", "7040000\n"},  // the VFO that transmits once split is on
      {"+i", "get_split_freq:\nTX Frequency: 7040000\nRPRT 0\n"},
      {"\\get_powerstat", "1\n"},
      {"\\chk_vfo", "1\n"},
      {"\\get_lock_mode", "0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.answer) << c.line;
  EXPECT_EQ(rig.sent(), strings{});

  // The receive VFO is the current one: f, and i the other way round, follow it.
  rig.report("FR", "1");
  rig.report("FT", "0");
  rig.report("MD", "9");
  rig.report("FW", "2400");
  EXPECT_EQ(run("v"), "VFOB\n");
  EXPECT_EQ(run("f"), "7040000\n");
  EXPECT_EQ(run("i"), "14060120\n");
  EXPECT_EQ(run("s"), "1\nVFOA\n");
  EXPECT_EQ(run("m"), "PKTUSB\n2400\n");
  rig.report("MD", "6");
  rig.report("FW", "2400");
  EXPECT_EQ(run("m"), "PKTLSB\n2400\n");
  EXPECT_EQ(rig.sent(), strings{});
}

TEST_F(RigctlSession, NeverReportedValueIsAskedForOnceAndWaitsForTheMarker) {
  EXPECT_EQ(run("v"), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"FR;ID;"});
  EXPECT_EQ(wait(100ms), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"FR;ID;"});  // waiting asks nothing more
  rig.report("FR", "1");
  EXPECT_EQ(wait(1ms), std::nullopt) << "answered only once the marker is back";
  rig.report("ID", "017");
  EXPECT_EQ(wait(1ms), "VFOB\n");
  EXPECT_EQ(run("v"), "VFOB\n");  // stored now
  EXPECT_EQ(rig.sent(), strings{"FR;ID;"});
}

TEST_F(RigctlSession, TheFilterWidthOfAnEarlierModeIsAskedForAgain) {
  rig.answer_queries(true);
  report_all();
  rig.hold("FW", "2700");
  rig.report("MD", "2");  // a mode change from the keys: the radio reports only MD
  EXPECT_EQ(run("m"), "USB\n2700\n");
  EXPECT_EQ(rig.sent(), strings{"FW;ID;"});
  EXPECT_EQ(run("m"), "USB\n2700\n");
  EXPECT_EQ(rig.sent(), strings{"FW;ID;"}) << "known for this mode now";
}

// A set goes out with the marker behind it, and with one in front as well (the fence) unless
// nothing else is on the line: the refusal that comes before the marker behind is its own.
TEST_F(RigctlSession, SetsGoOutWithTheirMarkersAndAnswerTheRadiosVerdict) {
  report_all();
  rig.answer_queries(true);
  rig.set_filter_width(1, 2400);
  rig.set_filter_width(2, 1800);
  rig.set_filter_width(3, 500);
  rig.set_filter_width(4, 250);
  const struct {
    const char* line;
    const char* sent;
  } cases[] = {
      // The first: what went to the line before it is not known.
      {"F 14060120", "ID;FA00014060120;ID;"},
      {"F VFOB 7040000", "FB00007040000;ID;"},
      {"\\set_freq 1830000.4", "FA00001830000;ID;"},
      {"M USB -1", "MD2;ID;"},
      {"M LSB 0", "MD1;FW00001;ID;"},
      {"M CW 500", "MD3;FW00003;ID;"},
      {"M CWR 400", "MD7;FW00003;ID;"},
      {"M PKTUSB 2000", "MD9;FW00001;ID;"},
      {"M PKTLSB 200", "MD6;FW00004;ID;"},
      {"M RTTY -1", "MD6;ID;"},  // the name that worked before still sets
      {"X VFOA USB -1", "MD2;ID;"},
      {"V VFOB", "FR1;ID;"},
      {"V VFOA", "FR0;ID;"},
      {"S 1 VFOB", "FT1;ID;"},
      {"S VFOA 1 VFOB", "FT1;ID;"},
      {"S 1 VFOA", "FR1;FT0;ID;"},  // receiving on A: split receives on B
      {"S 0 VFOB", "FT0;ID;"},      // split off: transmit on the receive VFO
      {"I 14076500", "FB00014076500;ID;"},
      // What the radio takes even while it transmits too: every text to the line is counted,
      // the keys' commands with the port's, so nothing can have been sent between.
      {"T 1", "TX;ID;"},
      {"T VFOA 0", "RX;ID;"},
      {"L RFPOWER 0.5", "PC075;ID;"},
      {"L PREAMP 14", "PA1;ID;"},
      {"L VFOA PREAMP 0", "PA0;ID;"},
      {"L ATT 10", "RA01;ID;"},
      {"L ATT 0", "RA00;ID;"},
      {"J 0", "RT0;ID;"},
      {"Z 0", "XT0;ID;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    rig.report("FR", "0");
    rig.report("FT", "0");
    rig.clear_sent();
    EXPECT_EQ(run(c.line), "RPRT 0\n");
    EXPECT_EQ(rig.sent(), strings{c.sent});
  }
  EXPECT_EQ(run("+F 7000000"), "set_freq: 7000000\nRPRT 0\n");

  // The radio refuses what it does not carry out: while it transmits, or a value it cannot
  // take. The refusal is the radio's answer to this set alone.
  rig.refuse_sets_of({"FA", "MD"});
  EXPECT_EQ(run("F 7010000"), "RPRT -9\n");
  EXPECT_EQ(run("+M USB 0"), "set_mode: USB 0\nRPRT -9\n");
  EXPECT_EQ(run("T 1"), "RPRT 0\n");
}

// The radio's report of the value set is its verdict, and so is a refusal that can only be
// the set's own: neither waits for the marker behind the set.
TEST_F(RigctlSession, ASetIsAnsweredOnTheRadiosReportOrItsRefusal) {
  report_all();
  rig.answer_queries(true);
  ASSERT_EQ(run("F 7000000"), "RPRT 0\n");  // the line is quiet from here
  rig.answer_queries(false);                // the replies below are the radio's
  const auto sent = [&](const char* line) {
    rig.clear_sent();
    EXPECT_EQ(session.run(line, now), std::nullopt) << line;
    turns.update(now);
    return rig.sent();
  };
  // The radio keeps the digits from 10 MHz down to 10 Hz: those are compared.
  EXPECT_EQ(sent("F 7010004"), strings{"FA00007010004;ID;"});
  rig.report("FA", "00007020000");  // the operator's knob, elsewhere: no verdict
  EXPECT_EQ(wait(1ms), std::nullopt);
  rig.report("FA", "00007010000");
  EXPECT_EQ(wait(1ms), "RPRT 0\n") << "answered on the report, before the marker";
  EXPECT_EQ(run("f"), "7010000\n") << "the report is the radio's word after the set";
  EXPECT_TRUE(turns.on_line()) << "the set keeps the line until its marker";
  rig.report("ID", "017");
  turns.update(now);
  EXPECT_FALSE(turns.on_line());

  // A change of band: the IF report comes first, and its frequency is VFO A's, the one that
  // receives. VFO A's own report may still be on its way, and is asked for.
  EXPECT_EQ(sent("F 14060000"), strings{"FA00014060000;ID;"});
  rig.report("IF", "00014060000     +00000000 0002000001 ");
  EXPECT_EQ(wait(1ms), "RPRT 0\n");
  rig.report("ID", "017");
  EXPECT_EQ(session.run("f", now), std::nullopt);
  turns.update(now);
  EXPECT_EQ(rig.sent(), (strings{"FA00014060000;ID;", "FA;ID;"}));
  rig.answer("FA", "00014060000");
  EXPECT_EQ(wait(1ms), "14060000\n");

  // A refusal after the set went out on a quiet line is its own, and at once.
  EXPECT_EQ(sent("V VFOB"), strings{"FR1;ID;"});
  rig.refuse();
  EXPECT_EQ(wait(1ms), "RPRT -9\n");
  rig.report("ID", "017");

  // A set the radio carries out without a report is answered on its marker.
  EXPECT_EQ(sent("J 0"), strings{"RT0;ID;"});
  EXPECT_EQ(wait(1ms), std::nullopt);
  rig.report("ID", "017");
  EXPECT_EQ(wait(1ms), "RPRT 0\n");
}

// A client answered before its set freed the line asks again at once, while the others still
// wait for that line: it goes behind them.
TEST_F(RigctlSession, AClientAnsweredEarlyGoesBehindThoseWhoWaited) {
  report_all();
  rig.answer_queries(true);
  ASSERT_EQ(run("F 7000000"), "RPRT 0\n");
  rig.answer_queries(false);
  rigctl_session other(rig, turns);
  rig.clear_sent();
  EXPECT_EQ(run("F 7010000"), std::nullopt);
  rig.report("FA", "00007010000");
  EXPECT_EQ(wait(1ms), "RPRT 0\n");
  EXPECT_EQ(run("F 7020000"), std::nullopt);
  EXPECT_EQ(other.run("l STRENGTH", now), std::nullopt);  // after it, and before the line frees
  rig.report("ID", "017");
  turns.update(now);
  EXPECT_EQ(rig.sent(), (strings{"FA00007010000;ID;", "SM;ID;"}));
  rig.answer("SM", "0005");
  EXPECT_EQ(wait(1ms, other), "-34\n");
  EXPECT_EQ(rig.sent().back(), "FA00007020000;ID;");
}

// A refusal of what was sent before the set, by the keys or the keyer, is not the set's
// verdict: where the line is not known to be quiet the set goes behind a fence.
TEST_F(RigctlSession, ARefusalOfACommandSentBeforeTheSetIsNotTheSetsVerdict) {
  report_all();
  rig.set_behaviour(fake_rig_link::behaviour::paused);
  EXPECT_EQ(session.run("F 7010000", now), std::nullopt);
  turns.update(now);
  ASSERT_EQ(rig.sent(), strings{"ID;FA00007010000;ID;"}) << "the first: the line is not known";
  // A key's command, written just before the set, is refused before the first marker.
  rig.refuse();
  rig.resume();
  EXPECT_EQ(wait(1ms), "RPRT 0\n");

  // The keyer's text goes through the same link, and is counted: the set after it has its
  // fence.
  rig.set_behaviour(fake_rig_link::behaviour::paused);
  rig.clear_sent();
  ASSERT_TRUE(rig.send("KY TEST;"));
  EXPECT_EQ(session.run("F 7020000", now), std::nullopt);
  turns.update(now);
  ASSERT_EQ(rig.sent(), (strings{"KY TEST;", "ID;FA00007020000;ID;"}));
  rig.refuse();  // the keyer's text, refused
  rig.resume();
  EXPECT_EQ(wait(1ms), "RPRT 0\n");
}

TEST_F(RigctlSession, ReadsAfterASetAnswerOnlyWhatTheRadioSaidAfterIt) {
  report_all();
  rig.answer_queries(true);
  // The radio reports what the set changed before it answers the marker behind it: the
  // read is answered from that report, with nothing more on the line.
  EXPECT_EQ(run("F 7040000"), "RPRT 0\n");
  rig.clear_sent();
  EXPECT_EQ(run("f"), "7040000\n");
  EXPECT_EQ(rig.sent(), strings{});

  // A set the radio carried out without reporting it leaves the word to be asked for.
  EXPECT_EQ(run("J 100"), "RPRT 0\n");
  rig.clear_sent();
  EXPECT_EQ(run("j"), "100\n");
  EXPECT_EQ(rig.sent(), strings{"IF;ID;"});

  // A reply that comes after the set's marker is the radio's word after the set.
  EXPECT_EQ(run("S 1 VFOB"), "RPRT 0\n");  // the radio reports FT, and not FR
  rig.clear_sent();
  EXPECT_EQ(run("s"), "1\nVFOB\n");
  EXPECT_EQ(rig.sent(), strings{"FR;ID;"});
  EXPECT_EQ(run("S 0 VFOA"), "RPRT 0\n");
  rig.report("FR", "0");
  rig.clear_sent();
  EXPECT_EQ(run("s"), "0\nVFOA\n");
  EXPECT_EQ(rig.sent(), strings{});
}

TEST_F(RigctlSession, OffsetsMoveInTurnsOfTenHertzSteps) {
  rig.answer_queries(true);
  EXPECT_EQ(run("J 120"), "RPRT 0\n");
  EXPECT_EQ(rig.sent(), (strings{"IF;ID;", "RU;RU;RU;RU;RU;RU;RU;RU;ID;", "RU;RU;RU;RU;RT1;ID;"}));
  EXPECT_EQ(rig.offset(), 120);
  EXPECT_EQ(run("j"), "120\n");
  EXPECT_EQ(run("z"), "0\n");  // XIT is off
  rig.clear_sent();
  // Nearer from zero than from here: cleared first.
  EXPECT_EQ(run("Z -20"), "RPRT 0\n");
  EXPECT_EQ(rig.sent(), (strings{"RC;RD;RD;XT1;ID;"})) << "the offset is known";
  EXPECT_EQ(run("z"), "-20\n");
  EXPECT_EQ(run("j"), "-20\n") << "one offset for both";
  EXPECT_EQ(run("J 0"), "RPRT 0\n");
  EXPECT_EQ(run("j"), "0\n");
}

TEST_F(RigctlSession, AModeSetWithAWidthLearnsTheModesFiltersFirst) {
  report_all();
  rig.answer_queries(true);
  // The mode's own filter is asked for first, and known by its width; each filter is then
  // selected once, the mode's own last. The fake learns no more widths: the filter it had is
  // the one that fits.
  rig.hold("FW", "240020");
  rig.set_filter_width(2, 2400, 2);
  EXPECT_EQ(run("M USB 1800"), "RPRT 0\n");
  EXPECT_EQ(rig.sent(),
            (strings{"ID;MD2;MD;FW;ID;", "FW00003;FW;FW00004;FW;FW00001;FW;FW00002;FW;ID;"}));
  rig.clear_sent();
  // A report that names no filter (the basic command set) records no width: nothing is
  // probed and nothing chosen, and the client is told.
  rig.hold("FW", "2400");
  EXPECT_EQ(run("M LSB 1800"), "RPRT -11\n");
  EXPECT_EQ(rig.sent(), strings{"MD1;MD;FW;ID;"});
  rig.clear_sent();
  // Widths reported in the mode, or in its other sideband, are used as they are.
  rig.set_filter_width(1, 2700, 1);
  rig.set_filter_width(2, 2300, 1);
  rig.set_filter_width(3, 2100, 1);
  rig.set_filter_width(4, 1800, 1);
  EXPECT_EQ(run("M USB 2000"), "RPRT 0\n");
  EXPECT_EQ(rig.sent(), strings{"MD2;FW00003;ID;"});
}

TEST_F(RigctlSession, ALostOrStalledLineIsAnIoErrorNeverTheOldFigure) {
  report_all();
  rig.set_line_up(false);
  for (const char* line : {"f", "m", "v", "s", "t", "i", "j", "l STRENGTH", "F 7000000", "M USB 0",
                           "V VFOB", "T 1", "\\get_powerstat"}) {
    EXPECT_EQ(run(line), "RPRT -6\n") << line;
  }
  EXPECT_EQ(run("+f"), "get_freq:\nRPRT -6\n");
  EXPECT_EQ(rig.sent(), strings{});
  // What needs no radio is still answered.
  EXPECT_EQ(run("\\chk_vfo"), "1\n");
  EXPECT_EQ(run("F x"), "RPRT -1\n");

  // Lost while a set waits for the radio's verdict.
  rig.set_line_up(true);
  EXPECT_EQ(run("T 1"), std::nullopt);
  rig.set_line_up(false);
  EXPECT_EQ(wait(1ms), "RPRT -6\n");
  EXPECT_FALSE(session.waiting());
}

// A radio that answers late (stopped, then running again) answers every marker it was sent;
// the count of markers is never set back, so each late answer lands where it belongs and no
// read answers a figure from before a set.
TEST_F(RigctlSession, ALateRadioNeverMakesAReadStale) {
  report_all();
  rig.set_behaviour(fake_rig_link::behaviour::paused);
  EXPECT_EQ(run("F 7100000"), std::nullopt);
  EXPECT_EQ(wait(rigctl_turns::answer_wait), "RPRT -5\n");
  EXPECT_EQ(run("t"), std::nullopt);
  EXPECT_EQ(wait(rigctl_turns::answer_wait), "RPRT -5\n");
  rig.resume();
  turns.update(now);
  for (const char* hz : {"7110000", "7120000", "7130000"}) {
    ASSERT_EQ(run(std::string("F ") + hz), "RPRT 0\n") << hz;
    EXPECT_EQ(run("f"), std::string(hz) + "\n");
    rig.hold("TQ", hz[3] == '1' ? "1" : "0");
    EXPECT_EQ(run("t"), hz[3] == '1' ? "1\n" : "0\n");
  }
}

// A radio that loses what it was sent (switched off and on) leaves markers unanswered: the
// count is found again with the probe, and nothing is answered from a miscount.
TEST_F(RigctlSession, ARadioThatLostMarkersIsCountedAgain) {
  report_all();
  EXPECT_EQ(run("F 7100000"), std::nullopt);  // silent: lost
  EXPECT_EQ(wait(rigctl_turns::answer_wait), "RPRT -5\n");
  EXPECT_EQ(rig.sent().back(), "K2;") << "the probe follows a wait that ran out";
  EXPECT_TRUE(markers.resynchronising());
  // Until the probe is answered nothing else goes out; the probe is sent again.
  EXPECT_EQ(run("t"), std::nullopt);
  EXPECT_EQ(wait(marker_ledger::probe_wait), "RPRT -5\n");
  EXPECT_EQ(rig.sent(), (strings{"ID;FA00007100000;ID;", "K2;", "K2;"}));
  rig.answer_queries(true);
  rig.report("K2", "2");  // the second probe answered
  turns.update(now);
  EXPECT_FALSE(markers.resynchronising());
  rig.hold("TQ", "1");
  EXPECT_EQ(run("t"), "1\n");
  EXPECT_EQ(run("F 7120000"), "RPRT 0\n");
  EXPECT_EQ(run("f"), "7120000\n");
}

TEST_F(RigctlSession, ANewLineStartsTheCountAfresh) {
  report_all();
  rig.answer_queries(true);
  EXPECT_EQ(run("F 7100000"), "RPRT 0\n");
  rig.new_generation();
  rig.clear_sent();
  // Nothing from before the loss is the radio's word, and the first query waits for the
  // probe that counts the markers afresh.
  EXPECT_EQ(run("f"), "7100000\n");
  EXPECT_EQ(rig.sent(), (strings{"K2;", "FR;ID;", "FA;ID;"}));
}

// The preamplifier and the attenuator are reported by the radio (on a band change, and when
// the operator switches them): a report is the answer; never reported, they are asked for.
TEST_F(RigctlSession, PreampAndAttenuatorReadAsTheirDecibels) {
  rig.answer_queries(true);
  rig.hold("PA", "1");
  rig.hold("RA", "00");
  EXPECT_EQ(run("l PREAMP"), "14\n");
  EXPECT_EQ(run("+l ATT"), "get_level: ATT\n0\nRPRT 0\n");
  EXPECT_EQ(rig.sent(), (strings{"PA;ID;", "RA;ID;"}));
  rig.clear_sent();
  rig.report("RA", "01");
  EXPECT_EQ(run("l ATT"), "10\n");
  EXPECT_EQ(rig.sent(), strings{});
  rig.report("PA", "2");
  EXPECT_EQ(run("l PREAMP"), "RPRT -8\n");
}

// The radio never reports these by itself: each read asks. The S meter and the transmit state
// name themselves in their answers, and once the radio has answered them on this line they go
// with no marker behind; the power setting may be reported when its knob turns, and keeps one.
TEST_F(RigctlSession, MeterTransmitAndPowerAreAskedEachTime) {
  const struct {
    const char* line;
    const char* word;
    const char* data;
    const char* sent;
    const char* answer;
  } cases[] = {
      {"l STRENGTH", "SM", "0009", "SM;", "-18\n"},
      {"l VFOA STRENGTH", "SM", "0000", "SM;", "-54\n"},
      {"+l STRENGTH", "SM", "0012", "SM;", "get_level: STRENGTH\n-6\nRPRT 0\n"},
      {"t", "TQ", "0", "TQ;", "0\n"},
      {"t VFOA", "TQ", "1", "TQ;", "1\n"},
      {"l RFPOWER", "PC", "075", "PC;ID;", "0.500000\n"},
      {"\\get_level RFPOWER", "PC", "015", "PC;ID;", "0.100000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    rig.report(c.word, c.data);  // an older reading is there, but it is not current
    rig.clear_sent();
    ASSERT_EQ(run(c.line), std::nullopt);
    EXPECT_EQ(rig.sent(), strings{c.sent});
    const bool marked = std::string_view(c.sent).ends_with("ID;");
    if (marked) {
      rig.report(c.word, c.data);
      EXPECT_EQ(wait(1ms), std::nullopt) << "answered only once the marker is back";
      rig.report("ID", "017");
    } else {
      rig.report(c.word, c.data);
    }
    EXPECT_EQ(wait(1ms), c.answer);
  }
}

// A question with no marker behind it waits for its answers by their own count. A radio that
// has never answered the word is asked with the marker, so that a word it does not know is
// seen; one whose answer does not come puts the marker back until the count is found again.
TEST_F(RigctlSession, AQuestionWithoutAMarkerIsCountedByItsOwnAnswers) {
  EXPECT_EQ(run("t"), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"TQ;ID;"}) << "never answered on this line";
  rig.answer("TQ", "0");
  EXPECT_EQ(wait(1ms), "0\n");
  rig.clear_sent();
  EXPECT_EQ(run("t"), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"TQ;"});
  EXPECT_EQ(wait(rigctl_turns::answer_wait), "RPRT -5\n");
  EXPECT_EQ(rig.sent(), (strings{"TQ;", "K2;"})) << "the count is found again";
  // The late answer comes, then the probe's: every earlier answer is in, and the count is sure.
  rig.report("TQ", "1");
  rig.report("K2", "2");
  turns.update(now);
  EXPECT_FALSE(markers.resynchronising());
  rig.clear_sent();
  EXPECT_EQ(run("t"), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"TQ;"});
  rig.report("TQ", "0");
  EXPECT_EQ(wait(1ms), "0\n") << "not the late answer";

  // A new line: nothing answered on it yet.
  rig.new_generation();
  turns.update(now);
  rig.report("K2", "2");  // the probe of the new line answered
  turns.update(now);
  rig.clear_sent();
  EXPECT_EQ(run("t"), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"TQ;ID;"});
}

TEST_F(RigctlSession, RequestsWaitingTogetherShareOneQueryAndASetComesBetween) {
  rigctl_session other(rig, turns);
  EXPECT_EQ(run("l STRENGTH"), std::nullopt);
  EXPECT_EQ(other.run("+l STRENGTH", now), std::nullopt);
  turns.update(now);
  EXPECT_EQ(rig.sent(), strings{"SM;ID;"});
  rig.answer("SM", "0005");
  EXPECT_EQ(wait(1ms), "-34\n");
  EXPECT_EQ(other.resume(now), "get_level: STRENGTH\n-34\nRPRT 0\n");

  // A read that comes while a set of its word is on the line waits its turn behind it, and
  // answers what the radio says after the set.
  report_all();
  rig.set_behaviour(fake_rig_link::behaviour::paused);
  EXPECT_EQ(run("F 7050000"), std::nullopt);
  EXPECT_EQ(other.run("f", now), std::nullopt);
  rig.resume();
  turns.update(now);
  EXPECT_EQ(session.resume(now), "RPRT 0\n");
  turns.update(now);
  EXPECT_EQ(other.resume(now), "7050000\n");
}

TEST_F(RigctlSession, QueriesWaitingTogetherGoOutAsOneText) {
  report_all();
  rigctl_session meter(rig, turns);
  rigctl_session ptt(rig, turns);
  rig.set_behaviour(fake_rig_link::behaviour::paused);
  EXPECT_EQ(run("F 7050000"), std::nullopt);
  EXPECT_EQ(meter.run("l STRENGTH", now), std::nullopt);
  EXPECT_EQ(ptt.run("t", now), std::nullopt);
  rig.hold("SM", "0003");
  rig.hold("TQ", "0");
  rig.resume();
  turns.update(now);
  EXPECT_EQ(session.resume(now), "RPRT 0\n");
  turns.update(now);
  EXPECT_EQ(meter.resume(now), "-42\n");
  EXPECT_EQ(ptt.resume(now), "0\n");
  EXPECT_EQ(rig.sent(), (strings{"ID;FA00007050000;ID;", "SM;TQ;ID;"}));
}

TEST_F(RigctlSession, ARequestThatNeverGetsItsTurnTimesOut) {
  rigctl_session other(rig, turns);
  EXPECT_EQ(run("t"), std::nullopt);  // on the line, never answered
  EXPECT_EQ(other.run("+f", now), std::nullopt);
  ASSERT_TRUE(other.deadline());
  EXPECT_EQ(*other.deadline(), now + rigctl_session::turn_wait);
  EXPECT_EQ(wait(rigctl_session::turn_wait - 1ms, other), std::nullopt);
  EXPECT_EQ(wait(1ms, other), "get_freq:\nRPRT -5\n");
  EXPECT_EQ(session.resume(now), "RPRT -5\n");
  EXPECT_EQ(turns.queued(), 0U) << "a query nobody waits on leaves the queue";
}

TEST_F(RigctlSession, UnreadableStoredRepliesAreAProtocolError) {
  const struct {
    const char* line;
    const char* word;
    const char* data;
  } cases[] = {
      {"f", "FA", ""},
      {"f", "FA", "0001406012x"},
      {"v", "FR", "2"},
      {"t", "TQ", "x"},
      {"l STRENGTH", "SM", "-001"},
      {"l RFPOWER", "PC", "abc"},
      {"j", "IF", "00014060120"},
  };
  rig.report("FR", "0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    rig.report(c.word, c.data);
    std::optional<std::string> answer = run(c.line);
    if (!answer) {
      rig.answer(c.word, c.data);
      answer = wait(1ms);
    }
    EXPECT_EQ(answer, "RPRT -8\n");
  }
  report_all();
  rig.report("MD", "4");
  rig.report("FW", "0500");
  EXPECT_EQ(run("m"), "RPRT -8\n");
}

TEST_F(RigctlSession, QuitAnswersAndFinishes) {
  EXPECT_FALSE(session.finished());
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(run("q extra"), "RPRT -1\n");
  EXPECT_FALSE(session.finished()) << "an invalid request does nothing";
  EXPECT_EQ(run("q"), "RPRT 0\n");
  EXPECT_TRUE(session.finished());
}

}  // namespace
}  // namespace k2term

namespace k2term {
namespace {

// The one sender of CW text as the session sees it: what it was given, and what it answers.
class fake_morse : public morse_link {
 public:
  queued send_text(std::string_view text, std::string_view from) override {
    given.push_back(std::string(from) + ": " + std::string(text));
    return next;
  }
  void stop_text() override { given.emplace_back("stop"); }
  void set_speed(int wpm) override { given.push_back("speed " + std::to_string(wpm)); }
  std::optional<int> speed() override { return wpm; }

  queued next{3, 0};
  std::optional<int> wpm = 22;
  std::vector<std::string> given;
};

class RigctlSessionMorse : public RigctlSession {
 protected:
  fake_morse morse;
  rigctl_session keyer{rig, turns, session_context{"127.0.0.1:40312", nullptr, &morse}};
};

// CW text, its stop and the keyer's speed go to the sender of CW text, and nothing of the
// session's own goes on the line for them; each is answered at once.
TEST_F(RigctlSessionMorse, MorseAndTheKeyersSpeedGoToTheSender) {
  const struct {
    const char* line;
    morse_link::queued queued;
    const char* answer;
    std::vector<std::string> given;
  } cases[] = {
      {"b CQ CQ DE N0CALL", {15, 0}, "RPRT 0\n", {"127.0.0.1:40312: CQ CQ DE N0CALL"}},
      {"+\\send_morse 5NN", {3, 0}, "send_morse: 5NN\nRPRT 0\n", {"127.0.0.1:40312: 5NN"}},
      // More than waits in k2term: what fits goes, and the client is told it did not all.
      {"b TEST", {4, 2}, "RPRT -9\n", {"127.0.0.1:40312: TEST"}},
      // Nothing Morse can send.
      {"b ~~~", {0, 0}, "RPRT -1\n", {"127.0.0.1:40312: ~~~"}},
      {"b", {3, 0}, "RPRT -1\n", {}},
      {"\\stop_morse", {3, 0}, "RPRT 0\n", {"stop"}},
      {"L KEYSPD 30", {3, 0}, "RPRT 0\n", {"speed 30"}},
      {"L KEYSPD 60", {3, 0}, "RPRT -1\n", {}},
      {"l KEYSPD", {3, 0}, "22\n", {}},
      {"+l KEYSPD", {3, 0}, "get_level: KEYSPD\n22\nRPRT 0\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    morse.next = c.queued;
    morse.given.clear();
    EXPECT_EQ(run(c.line, keyer), c.answer);
    EXPECT_EQ(morse.given, c.given);
  }
  EXPECT_EQ(rig.sent(), strings{});

  // A speed the sender does not know yet is the radio's own, asked for.
  morse.wpm.reset();
  EXPECT_EQ(run("l KEYSPD", keyer), std::nullopt);
  EXPECT_EQ(rig.sent(), strings{"KS;ID;"});
  rig.answer("KS", "018");
  EXPECT_EQ(wait(1ms, keyer), "18\n");

  // Without a sender, none of them is offered; with the line lost, none is taken.
  for (const char* line : {"b CQ", "\\stop_morse", "L KEYSPD 30", "l KEYSPD"}) {
    EXPECT_EQ(run(line), "RPRT -11\n") << line;
  }
  rig.set_line_up(false);
  for (const char* line : {"b CQ", "\\stop_morse", "L KEYSPD 30", "l KEYSPD"}) {
    EXPECT_EQ(run(line, keyer), "RPRT -6\n") << line;
  }
}

}  // namespace
}  // namespace k2term
