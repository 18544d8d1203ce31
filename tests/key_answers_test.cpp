// The console's keys wait for the radio's answer to the query behind their command: the
// answer makes the key's status line from the radio's own word, a refusal before it says the
// radio did not carry the command out, and nothing else the radio says prints such a line.
#include "controller/key_answers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "controller/status_display.h"
#include "controller_on_a_string.h"

namespace {

using namespace k2term;

// Feeds a controller the radio's replies as text and compares all that it prints, then checks the
// waiting list and the state report on their own. One table row stands for one key press: word,
// kind and asked are registered as an awaited answer, the replies are handed in after that, and
// lines is the complete expected output, so a missing line and an extra one both fail. Later tests
// vary that path with no key waiting, several waiting, or a new generation between key and reply.
// The last two use no controller: they call key_answers and radio_state_locked directly, with
// times and store fields set by the test.
struct answer_case {
  const char* name;
  const char* word;  // the query's
  answer_kind kind;
  const char* asked;                 // what the key asked for
  std::vector<std::string> replies;  // without their ';'
  const char* lines;
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. The suite
// below has no name generator, so its tests are numbered and this name is what tells a failing
// row.
void PrintTo(const answer_case& c, std::ostream* os) {
  *os << c.name;
}

// The parameterized tests register as Lines/KeyAnswer, the plain TESTs below as KeyAnswer, so the
// shared name does not mix two fixtures in one suite. A filter of KeyAnswer.* runs the plain ones
// alone.
class KeyAnswer : public testing::TestWithParam<answer_case> {};

TEST_P(KeyAnswer, MakesTheKeysLineFromTheRadiosWord) {
  const answer_case& c = GetParam();
  controller_on_a_string k;
  // Must come before the replies: an answer that arrives with no key waiting prints nothing, and
  // the row would then see an empty string.
  k.expect(c.word, c.kind, c.asked);
  k.replies(c.replies);
  EXPECT_EQ(k.out.str(), c.lines);
}

// The group after the blanks holds sign, four digits of offset, RIT and XIT: +001010 reads as +,
// 0010, 1, 0, so +10 Hz, RIT on, XIT off. The blanks, the last one included, are part of the
// reply.
const std::string kIfRitOn = "IF00007040000     +001010 0003000001 ";

// A line that reads well tells what the radio reported, not what was asked: AgcOff asks for "AGC
// fast", gets GT0020 and expects "AGC off". The asked name appears when the reply does not read or
// was refused. Power has two forms: PC060 is in tenths of a watt, 6.0 W, while PC0501 has a fourth
// digit, 1, and its 050 means 50 W. In the VFO rows LK0 carries no VFO data; it only marks the
// point where the FA, FB, FR and FT reports before it can be summed up.
INSTANTIATE_TEST_SUITE_P(
    Lines, KeyAnswer,
    testing::Values(
        answer_case{"RitOn",
                    "IF",
                    answer_kind::rit_xit,
                    "RIT on",
                    {kIfRitOn},
                    "RIT on, XIT off, offset +10 Hz\n"},
        answer_case{"XitAndANegativeOffset",
                    "IF",
                    answer_kind::rit_xit,
                    "XIT on",
                    {"IF00007040000     -012001 0003000001 "},
                    "RIT off, XIT on, offset -120 Hz\n"},
        answer_case{"NoOffset",
                    "IF",
                    answer_kind::rit_xit,
                    "RIT off",
                    {"IF00007040000     +000000 0003000001 "},
                    "RIT off, XIT off, offset 0 Hz\n"},
        answer_case{"AnIfThatDoesNotRead",
                    "IF",
                    answer_kind::rit_xit,
                    "RIT on",
                    {"IF0000704"},
                    "RIT on: the radio answered IF0000704\n"},
        answer_case{
            "PowerLowRange", "PC", answer_kind::power, "Power up", {"PC060"}, "Power 6.0 W\n"},
        answer_case{
            "PowerHighRange", "PC", answer_kind::power, "Power", {"PC0501"}, "Power 50 W\n"},
        answer_case{"PowerThatDoesNotRead",
                    "PC",
                    answer_kind::power,
                    "Power",
                    {"PCx"},
                    "Power: the radio answered PCx\n"},
        answer_case{"PreampOn", "PA", answer_kind::preamp, "Preamp on", {"PA1"}, "Preamp on\n"},
        answer_case{"PreampOff", "PA", answer_kind::preamp, "Preamp off", {"PA0"}, "Preamp off\n"},
        answer_case{"AttenuatorOn",
                    "RA",
                    answer_kind::attenuator,
                    "Attenuator on",
                    {"RA01"},
                    "Attenuator on\n"},
        answer_case{"AgcFast", "GT", answer_kind::agc, "AGC fast", {"GT0021"}, "AGC fast\n"},
        answer_case{"AgcSlowBasic", "GT", answer_kind::agc, "AGC slow", {"GT004"}, "AGC slow\n"},
        answer_case{"AgcOff", "GT", answer_kind::agc, "AGC fast", {"GT0020"}, "AGC off\n"},
        answer_case{"BlankerMode",
                    "NB",
                    answer_kind::blanker,
                    "Noise blanker",
                    {"NB21"},
                    "Noise blanker mode 2\n"},
        answer_case{"BlankerOff",
                    "NB",
                    answer_kind::blanker,
                    "Noise blanker",
                    {"NB01"},
                    "Noise blanker off\n"},
        answer_case{"BlankerBasic",
                    "NB",
                    answer_kind::blanker,
                    "Noise blanker",
                    {"NB1"},
                    "Noise blanker on\n"},
        // The VFO keys' answers come after the radio's own reports, whose lines come first.
        answer_case{"SplitOn",
                    "LK",
                    answer_kind::split,
                    "Split on",
                    {"FA00007040000", "FB00007050000", "FR0", "FT1", "LK0"},
                    "7040.00 Khz. VFO A Receive \n7050.00 Khz. VFO B Transmit \n\n"
                    "Split on: VFO A receives, VFO B transmits\n"},
        answer_case{"SplitOff",
                    "LK",
                    answer_kind::split,
                    "Split off",
                    {"FA00007040000", "FB00007050000", "FR0", "FT0", "LK0"},
                    "7040.00 Khz. VFO A Receive and transmit\n\n"
                    "Split off: VFO A receives and transmits\n"},
        answer_case{"Swap",
                    "LK",
                    answer_kind::swap_vfos,
                    "A/B",
                    {"FA00007040000", "FB00007050000", "FR1", "FT1", "LK0"},
                    "7050.00 Khz. VFO B Receive and transmit\n\n"
                    "A/B: VFO B receives and transmits\n"},
        answer_case{"Copy",
                    "LK",
                    answer_kind::copy_vfo,
                    "A=B",
                    {"FA00007040000", "FB00007040000", "FR0", "FT0", "LK0"},
                    "7040.00 Khz. VFO A Receive and transmit\n\n"
                    "A=B: VFO A and VFO B at 7040.00 kHz\n"},
        // A typed frequency shows in the radio's reports alone.
        answer_case{"FrequencyTaken",
                    "LK",
                    answer_kind::frequency,
                    "Frequency 14074.00 kHz",
                    {"FA00014074000", "FB00007040000", "FR0", "FT0", "LK0"},
                    "14074.00 Khz. VFO A Receive and transmit\n\n"},
        // "?;" before the answer: the radio did not carry the command out.
        answer_case{"FrequencyRefused",
                    "LK",
                    answer_kind::frequency,
                    "Frequency 14074.00 kHz",
                    {"?", "LK0"},
                    "Frequency 14074.00 kHz: refused by the radio\n"},
        answer_case{"RitRefused",
                    "IF",
                    answer_kind::rit_xit,
                    "RIT on",
                    {"?", kIfRitOn},
                    "RIT on: refused by the radio\n"},
        // Nothing but the awaited word's reply is the answer.
        answer_case{"OtherWordsAreNoAnswer",
                    "PA",
                    answer_kind::preamp,
                    "Preamp on",
                    {"RA01", "IF00007040000     +000000 0003000001 ", "GT0021", "KS020", "PA1"},
                    "Preamp on\n"}));

// The seed's own: these words print nothing unless a key waits for them.
TEST(KeyAnswer, WithoutAKeyWaitingTheseRepliesPrintNothing) {
  controller_on_a_string k;
  // Holds a reply for each word the table's keys wait for, and a refusal with no key to belong to.
  // FA and FB are not among them: in the VFO rows such reports bring lines of their own.
  k.replies({kIfRitOn, "PC050", "PA1", "RA01", "GT0041", "NB21", "LK0", "FR0", "?"});
  EXPECT_EQ(k.out.str(), "");
}

// A refusal belongs to the command sent before the answer it precedes, and to no later key's.
TEST(KeyAnswer, ARefusalIsTheOneKeysWhoseAnswerFollowsIt) {
  controller_on_a_string k;
  k.expect("PA", answer_kind::preamp, "Preamp on");
  k.expect("RA", answer_kind::attenuator, "Attenuator on");
  // A second wait for PA while the first is still open, so the replies must be matched oldest
  // first.
  k.expect("PA", answer_kind::preamp, "Preamp off");
  // The first "?" marks only "Preamp on", which PA0 then closes as refused; RA01 answers the
  // attenuator normally, so the refusal did not spread to it. The second "?" and PA0 close "Preamp
  // off" the same way. PA1 finds no key left and prints nothing.
  k.replies({"?", "PA0", "RA01", "?", "PA0", "PA1"});
  EXPECT_EQ(k.out.str(),
            "Preamp on: refused by the radio\nAttenuator on\nPreamp off: refused by the radio\n");
}

TEST(KeyAnswer, ALineThatComesBackAwaitsNothingFromBefore) {
  controller_on_a_string k;
  k.expect("PA", answer_kind::preamp, "Preamp on");
  {
    // The _locked call is made with the store's guard held, and the inner block releases it before
    // the replies are handed in.
    const std::lock_guard<std::mutex> lock(k.ctl.store.guard);
    k.ctl.store.new_generation_locked();
  }
  // This would print "Preamp on" had the generation not changed, so the empty output shows that
  // the earlier wait was dropped.
  k.replies({"PA1"});
  EXPECT_EQ(k.out.str(), "");
}

// Times are passed in rather than read inside, so the limit is tested without sleeping.
TEST(KeyAnswers, AreWaitedForWithinTheirLimitAndTheirNumber) {
  key_answers answers;
  const auto start = key_answers::clock::now();
  answers.expect("PA", answer_kind::preamp, "Preamp on", 0, start);
  // One second past the limit the entry is no longer handed out, though its word matches.
  EXPECT_FALSE(answers.take("PA", 0, start + key_answers::answer_limit + std::chrono::seconds(1)));
  // Three more than fit, named from "Power 0" up. The newest are kept, so 0, 1 and 2 are pushed
  // out and "Power 3" becomes the oldest.
  for (std::size_t i = 0; i < key_answers::max_awaited + 3; ++i) {
    answers.expect("PC", answer_kind::power, "Power " + std::to_string(i), 0, start);
  }
  EXPECT_EQ(answers.size(), key_answers::max_awaited);
  // Taken at the same instant it was registered, so age cannot be why an entry is missing.
  const auto oldest = answers.take("PC", 0, start);
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->name, "Power 3");
  EXPECT_FALSE(oldest->refused);
}

TEST(RadioState, ShowsWhatWasReportedAndSaysWhatWasNot) {
  reply_store store;
  // Held to the end of the test, since it covers both the _locked calls and the direct writes to
  // the fields.
  const std::lock_guard<std::mutex> lock(store.guard);
  // The tuning step is an argument, not a report, so it shows even with an empty store. The last
  // argument is the keyer speed set by the program; nullopt leaves the line to the radio's KS.
  EXPECT_EQ(radio_state_locked(store, 1, std::nullopt),
            "The radio as last reported:\n"
            "  VFO A not reported, VFO B not reported\n"
            "  Mode not reported, filter not reported, tuning step 1 (10 Hz)\n"
            "  RIT not reported, XIT not reported, offset not reported\n"
            "  Split not reported\n"
            "  Power not reported, preamp not reported, attenuator not reported\n"
            "  AGC not reported, noise blanker not reported\n"
            "  Keyer speed not reported\n");
  // Fields hold a reply without its two-letter word. Frequencies are in Hz: 00014060120 in FB is
  // shown as 14060.12 kHz.
  store.FA = "00007040000";
  store.FB = "00014060120";
  store.FR = "0";
  store.FT = "1";
  store.MD = "3";
  store.FW = "0400";
  // -002010 reads as minus 0020, RIT 1, XIT 0: offset -20 Hz with RIT on and XIT off.
  store.IF = "00007040000     -002010 0003001001 ";
  store.PC = "050";
  store.PA = "1";
  store.RA = "00";
  store.GT = "0041";
  store.NB = "21";
  store.KS = "020";
  EXPECT_EQ(radio_state_locked(store, 4, std::nullopt),
            "The radio as last reported:\n"
            "  VFO A 7040.00 kHz, VFO B 14060.12 kHz, VFO A receives, VFO B transmits\n"
            "  Mode CW, filter 400 Hz, tuning step 4 (1 kHz)\n"
            "  RIT on, XIT off, offset -20 Hz\n"
            "  Split on\n"
            "  Power 5.0 W, preamp on, attenuator off\n"
            "  AGC slow, noise blanker mode 2\n"
            "  Keyer speed 20 WPM\n");
  // A speed the program set is the keyer's now, though the radio does not report it.
  EXPECT_NE(radio_state_locked(store, 4, 26).find("  Keyer speed 26 WPM\n"), std::string::npos);
}

}  // namespace
