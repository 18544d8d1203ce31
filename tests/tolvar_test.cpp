// The displays and the number reading, where odd data would show a made-up figure.
#include "tolvar.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

struct display_case {
  const char* fa;
  const char* fb;
  const char* fr;
  const char* ft;
  const char* lines;  // everything vfo_dd prints, closing empty line included
};

class FrequencyDisplay : public testing::TestWithParam<display_case> {};

TEST_P(FrequencyDisplay, PrintsTheRolesInTwoDecimals) {
  const display_case& c = GetParam();
  tolvar ctl(nullptr);
  std::ostringstream out;
  ctl.set_output(out);
  ctl.store.FA = c.fa;
  ctl.store.FB = c.fb;
  ctl.store.FR = c.fr;
  ctl.store.FT = c.ft;
  ctl.vfo_dd();
  EXPECT_EQ(out.str(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrequencyDisplay,
    testing::Values(
        // No report yet: only the closing line.
        display_case{"", "", "", "", "\n"}, display_case{"00007040000", "", "0", "0", "\n"},
        // One VFO receives and transmits.
        display_case{"00007040000", "00014060120", "0", "0",
                     "7040.00 Khz. VFO A Receive and transmit\n\n"},
        display_case{"00007040000", "00014060120", "1", "1",
                     "14060.12 Khz. VFO B Receive and transmit\n\n"},
        // Split, on the first display of a run: still two decimals.
        display_case{"00007040000", "00014060120", "0", "1",
                     "7040.00 Khz. VFO A Receive \n14060.12 Khz. VFO B Transmit \n\n"},
        display_case{"00003579500", "00028074990", "", "0",
                     "3579.50 Khz. VFO A Transmit \n28074.99 Khz. VFO B Receive \n\n"},
        // Roles that are neither VFO.
        display_case{"00007040000", "00014060120", "2", "2", "\n"},
        display_case{"00007040000", "00014060120", "00", "00", "\n"},
        display_case{"00007040000", "00014060120", "0", "00", "\n"},
        // The 1 Hz digit is dropped, never rounded; the 100 MHz digit is not shown.
        display_case{"00014060129", "00014060120", "0", "0",
                     "14060.12 Khz. VFO A Receive and transmit\n\n"},
        display_case{"00144200000", "00014060120", "0", "0",
                     "44200.00 Khz. VFO A Receive and transmit\n\n"},
        // Short data still cut after the fifth digit; shorter than eight cannot be cut.
        display_case{"00007040", "00014060120", "0", "0",
                     "7040.00 Khz. VFO A Receive and transmit\n\n"},
        display_case{"0000704", "00014060120", "0", "0", "\n"},
        display_case{"0000704", "00014060120", "0", "1", "14060.12 Khz. VFO B Transmit \n\n"},
        // Data that is not digits shows nothing for that VFO, not a partial number.
        display_case{"000070x0000", "00014060120", "1", "0", "14060.12 Khz. VFO B Receive \n\n"},
        display_case{"000-7040000", "00014060120", "0", "0", "\n"},
        display_case{"000\xb7\xb0"
                     "40000",
                     "00014060120", "0", "0", "\n"}));

TEST(FrequencyDisplay, AFailedReadNeverShowsTheLastGoodValue) {
  tolvar ctl(nullptr);
  std::ostringstream out;
  ctl.set_output(out);
  ctl.store.FA = "00007040000";
  ctl.store.FB = "00014060120";
  ctl.store.FR = ctl.store.FT = "0";
  ctl.vfo_dd();
  ctl.store.FA = "0000704xx00";
  ctl.vfo_dd();
  EXPECT_EQ(out.str(), "7040.00 Khz. VFO A Receive and transmit\n\n\n");
}

struct reply_case {
  const char* reply;
  const char* lines;
};

class NumberReading : public testing::TestWithParam<reply_case> {};

TEST_P(NumberReading, ShowsOnlyWhatReadsAsANumber) {
  tolvar ctl(nullptr);
  std::ostringstream out;
  ctl.set_output(out);
  ctl.cmdparse(GetParam().reply);
  EXPECT_EQ(out.str(), GetParam().lines) << "reply " << GetParam().reply;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumberReading,
    testing::Values(reply_case{"BG07", "S meter = 7\n"}, reply_case{"BG12x", "S meter = 12\n"},
                    reply_case{"BG00", "S meter = 0\n"}, reply_case{"BG 5", "S meter = 5\n"},
                    reply_case{"BG", ""}, reply_case{"BGxx", ""}, reply_case{"BG99999999999", ""},
                    reply_case{"FW05001", "500 Hz filter\n"},
                    reply_case{"FW12345678", "1234 Hz filter\n"},
                    reply_case{"FW0800", "800 Hz filter\n"}, reply_case{"FW", ""},
                    reply_case{"FW-", ""}, reply_case{"MD3", "CW\n"}, reply_case{"MD03", "CW\n"},
                    reply_case{"MD3x", "CW\n"}, reply_case{"MD9", "RTTY Reverse\n"},
                    reply_case{"MD4", ""}, reply_case{"MD10", ""}, reply_case{"MD-1", ""},
                    reply_case{"MD", ""}, reply_case{"MD\xb3", ""}));

TEST(ReplyStore, KeepsTheDataOfTheNewestReplyCutToItsLimits) {
  tolvar ctl(nullptr);
  std::ostringstream out;
  ctl.set_output(out);
  ctl.cmdparse("IF" + std::string(150, '5'));
  EXPECT_EQ(ctl.store.IF, std::string(100, '5'));
  ctl.cmdparse("FW12345678");
  EXPECT_EQ(ctl.store.FW, "1234");
  ctl.cmdparse("MD3x");
  EXPECT_EQ(ctl.store.MD, "3x");
  ctl.cmdparse("FA00007040000");
  ASSERT_EQ(ctl.store.FA, "00007040000");
  ctl.cmdparse("fa00014000000");  // words are case-sensitive
  ctl.cmdparse("F");              // too short to hold a word
  ctl.cmdparse("");
  EXPECT_EQ(ctl.store.FA, "00007040000");
  ctl.cmdparse("FA");
  EXPECT_EQ(ctl.store.FA, "");
  ctl.cmdparse("KS020");
  EXPECT_EQ(ctl.store.KS, "020");
  ctl.cmdparse("KS");
  EXPECT_EQ(ctl.store.KS, "") << "a reply with no data replaces the old data";
}

}  // namespace
