// The simulated radio's command language, fed as bytes the way the line delivers them.
#include <gtest/gtest.h>

#include <string>

#include "sim/radio.h"

namespace {

using k2sim::operating_mode;
using k2sim::radio;

struct exchange {
  std::string sent;
  std::string answered;
};

void PrintTo(const exchange& e, std::ostream* os) {
  *os << ::testing::PrintToString(e.sent) << " -> " << e.answered;
}

class SimRadioExchange : public ::testing::TestWithParam<exchange> {};

TEST_P(SimRadioExchange, AnswersAsTheRadioDoes) {
  radio k2;
  EXPECT_EQ(k2.feed(GetParam().sent), GetParam().answered);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, SimRadioExchange,
    ::testing::Values(exchange{"FA;", "FA00007040000;"}, exchange{"FB;", "FB00007040000;"},
                      exchange{"FR;", "FR0;"}, exchange{"FT;", "FT0;"}, exchange{"MD;", "MD3;"},
                      exchange{"FW;", "FW2000;"}, exchange{"K22;FW;", "FW200010;"},
                      exchange{"GT;", "GT004;"}, exchange{"K22;GT;", "GT0041;"},
                      exchange{"NB;", "NB0;"}, exchange{"K22;NB;", "NB01;"},
                      exchange{"KS;", "KS020;"}, exchange{"PC;", "PC050;"}, exchange{"K2;", "K20;"},
                      exchange{"AI;", "AI0;"},
                      exchange{"IF;", "IF00007040000     +000000 0003000001 ;"},
                      exchange{"ID;", "ID017;"}, exchange{"TQ;", "TQ0;"}, exchange{"RT;", "RT0;"},
                      exchange{"XT;", "XT0;"}, exchange{"LK;", "LK0;"}, exchange{"PS;", "PS1;"},
                      exchange{"KY;", "KY0;"}, exchange{"PA;", "PA0;"}, exchange{"RA;", "RA00;"}));

INSTANTIATE_TEST_SUITE_P(
    Sets, SimRadioExchange,
    ::testing::Values(
        // The top two digits and the 1 Hz digit of a frequency are ignored.
        exchange{"FA00014060000;FA;", "FA00014060000;"},
        exchange{"FA99007040009;FA;", "FA00007040000;"},
        exchange{"FB00007050000;FB;", "FB00007050000;"}, exchange{"FT1;FR;FT;", "FR0;FT1;"},
        exchange{"FT1;FR0;FT;", "FT0;"},
        exchange{"FB00007050000;FR1;IF;", "IF00007050000     +000000 0003100001 ;"},
        exchange{"FT1;IF;", "IF00007040000     +000000 0003001001 ;"}, exchange{"MD1;MD;", "MD1;"},
        exchange{"MD9;MD;", "MD9;"}, exchange{"K21;MD6;MD;", "MD1;"},
        exchange{"K23;MD9;MD;", "MD2;"}, exchange{"PC005;PC;", "PC005;"},
        exchange{"KS009;KS050;KS;", "KS050;"}, exchange{"GT002;GT;", "GT002;"},
        exchange{"K22;GT0040;GT;", "GT0040;"}, exchange{"NB0;NB;", "NB1;"},
        exchange{"K22;NB00;NB00;NB;NB00;NB;", "NB21;NB01;"}, exchange{"K23;K2;", "K23;"},
        exchange{"AI0;RC;", ""}, exchange{"K22;FW00003;FW;", "FW040030;"},
        exchange{"MD2;FW00004;FW;", "FW1800;"}, exchange{"K22;MD6;FW00003;FW;", "FW050030;"},
        // A power beyond the range is clamped, which is how controllers find the range.
        exchange{"PC151;PC;", "PC150;"}, exchange{"PC255;PC;PC000;PC;", "PC150;PC000;"},
        exchange{"TX;TQ;IF;RX;TQ;", "TQ1;IF00007040000     +000000 0013000001 ;TQ0;"},
        exchange{"RT1;XT1;RT;XT;RT0;RT;", "RT1;XT1;RT0;"},
        exchange{"RU;RU;RT1;IF;RD;RD;RD;IF;",
                 "IF00007040000     +002010 0003000001 ;IF00007040000     -001010 0003000001 ;"},
        exchange{"XT1;RU;RC;IF;", "IF00007040000     +000001 0003000001 ;"},
        exchange{"LK1;LK;LK0;LK;", "LK1;LK0;"}, exchange{"PS1;PS;", "PS1;"},
        exchange{"PA1;PA;PA0;PA;", "PA1;PA0;"}, exchange{"RA01;RA;RA00;RA;", "RA01;RA00;"},
        // The VFO switches: A/B puts the other VFO in use, split or not; A=B copies the VFO
        // in use into the other one.
        exchange{"SW09;FR;FT;SW09;FR;FT;", "FR1;FT1;FR0;FT0;"},
        exchange{"FT1;SW09;FR;FT;", "FR1;FT0;"},
        exchange{"FB00014060000;SW10;FB;", "FB00007040000;"},
        exchange{"FB00007050000;SW09;SW10;FA;FR;", "FA00007050000;FR1;"},
        // UP and DN move the VFO in use.
        exchange{"SW09;UP2;DN1;FA;FB;", "FA00007040000;FB00007040010;"},
        // Switched off, the radio answers nothing at all, not even PS.
        exchange{"PS0;PS;ID;FA;ZZ;", ""}, exchange{"KY CQ;KY;", "KY0;"},
        // Two whole messages fill the buffer; a third does not fit and is refused whole.
        exchange{"KY 123456789012345678901234;KY;KY ABCDEFGHIJKLMNOPQRSTUVWX;KY;KY E;",
                 "KY0;KY1;?;"}));

INSTANTIATE_TEST_SUITE_P(
    Framing, SimRadioExchange,
    ::testing::Values(exchange{"fa;", "FA00007040000;"}, exchange{"Md2;mD;", "MD2;"},
                      exchange{"\r\nFA;\r\n", "FA00007040000;"},
                      exchange{"F\rA\n;", "FA00007040000;"}, exchange{";", ""},
                      exchange{";;;FR;", "FR0;"},
                      // A lone ';' ends a half-typed command, which is refused and not carried out.
                      exchange{"FA0001406;FA;", "?;FA00007040000;"}));

INSTANTIATE_TEST_SUITE_P(
    Refused, SimRadioExchange,
    ::testing::Values(exchange{"ZZ;", "?;"}, exchange{"F;", "?;"}, exchange{"12;", "?;"},
                      exchange{"FA123;", "?;"}, exchange{"FA0000704000x;", "?;"},
                      exchange{"FA00000100000;", "?;"}, exchange{"FA00031000000;", "?;"},
                      exchange{"MD4;", "?;"}, exchange{"MD12;", "?;"}, exchange{"FR2;", "?;"},
                      exchange{"FW00005;", "?;"}, exchange{"FW0003;", "?;"},
                      exchange{"PC15;", "?;"}, exchange{"PC1500;", "?;"}, exchange{"KS008;", "?;"},
                      exchange{"KS051;", "?;"}, exchange{"TX1;", "?;"}, exchange{"RX0;", "?;"},
                      exchange{"TQ1;", "?;"}, exchange{"RT2;", "?;"}, exchange{"XT01;", "?;"},
                      exchange{"RU1;", "?;"}, exchange{"RD+;", "?;"}, exchange{"LK2;", "?;"},
                      exchange{"PS2;", "?;"}, exchange{"ID017;", "?;"}, exchange{"SM0005;", "?;"},
                      exchange{"KYCQ;", "?;"}, exchange{"KY 1234567890123456789012345;", "?;"},
                      // Busy transmitting: most SETs are refused, a few always taken.
                      exchange{"TX;FA00014060000;MD2;RT1;PC010;KS030;AI0;K20;TX;RX;FA;",
                               "?;?;?;FA00007040000;"},
                      exchange{"GT003;", "?;"}, exchange{"GT0041;", "?;"}, exchange{"K24;", "?;"},
                      exchange{"AI4;", "?;"}, exchange{"UP5;", "?;"}, exchange{"SW;", "?;"},
                      exchange{"SW02;", "?;"}, exchange{"SW11;", "?;"}, exchange{"RC1;", "?;"},
                      exchange{"BG1;", "?;"}, exchange{"PA2;", "?;"}, exchange{"PA01;", "?;"},
                      exchange{"RA1;", "?;"}, exchange{"RA02;", "?;"},
                      exchange{"TX;PA1;RA01;SW09;FR;", "?;?;FR1;"}, exchange{"IF0;", "?;"},
                      exchange{"DS0;", "?;"}, exchange{"F\x80;", "?;"},
                      exchange{std::string("F\0A;", 4), "?;"}));

TEST(SimRadio, GarbageWithoutSemicolonIsCappedThenRefused) {
  radio k2;
  EXPECT_EQ(k2.feed(std::string(1 << 20, 'x')), "");
  EXPECT_EQ(k2.feed(";FA;"), "?;FA00007040000;");
}

struct step_case {
  const char* command;
  std::int64_t vfo_a_hz;
};

class SimRadioSteps : public ::testing::TestWithParam<step_case> {};

TEST_P(SimRadioSteps, MoveVfoA) {
  radio k2;
  EXPECT_EQ(k2.feed(GetParam().command), "");
  EXPECT_EQ(k2.state().vfo_a_hz, GetParam().vfo_a_hz);
  EXPECT_EQ(k2.state().vfo_b_hz, 7'040'000);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SimRadioSteps,
    ::testing::Values(step_case{"UP;", 7'040'010}, step_case{"UP1;", 7'040'010},
                      step_case{"UP2;", 7'040'020}, step_case{"UP3;", 7'040'050},
                      step_case{"UP4;", 7'041'000}, step_case{"DN;", 7'039'990},
                      step_case{"DN3;", 7'039'950}, step_case{"DN4;UP2;", 7'039'020}));

TEST(SimRadio, AutoInfoReportsEachKindOfChange) {
  radio k2;
  EXPECT_EQ(k2.feed("AI2;K22;UP1;"), "FA00007040010;FB00007040000;FR0;FT0;");
  EXPECT_EQ(k2.feed("MD2;"), "MD2;");
  EXPECT_EQ(k2.feed("FW00002;"), "FW230020;");
  EXPECT_EQ(k2.turn_knob(-20), "FA00007039990;FB00007040000;FR0;FT0;");
  EXPECT_EQ(k2.front_panel_mode(operating_mode::cw), "MD3;");
  EXPECT_EQ(k2.front_panel_filter(3), "FW040030;");
  EXPECT_EQ(k2.feed("SW01;"),
            "IF00010116000     +000000 0003000101 ;FA00010116000;FB00010116000;FR0;FT0;"
            "PA0;RA00;GT0041;FW040030;NB01;");
  // The VFO switches report as a change of frequency does.
  EXPECT_EQ(k2.feed("SW09;"), "FA00010116000;FB00010116000;FR1;FT1;");
  EXPECT_EQ(k2.feed("SW10;"), "FA00010116000;FB00010116000;FR1;FT1;");
  // Replies to queries are unchanged by reporting, and settings that are not events stay quiet.
  EXPECT_EQ(k2.feed("FR;PC010;KS030;"), "FR1;");
  EXPECT_EQ(k2.feed("TX;RX;RT1;XT1;RU;RD;RC;LK1;LK0;KY E;PS1;PA1;RA01;GT002;NB1;"), "");
}

TEST(SimRadio, OtherReportModes) {
  radio k2;
  EXPECT_EQ(k2.feed("UP1;MD2;SW01;"), "");
  EXPECT_EQ(k2.turn_knob(100), "");
  EXPECT_EQ(k2.feed("AI1;UP1;"), "IF00010116110     +000000 0002000001 ;");
  EXPECT_EQ(k2.feed("FW00002;"), "");
  EXPECT_EQ(k2.feed("AI3;MD1;"), "MD1;");
}

TEST(SimRadio, BandSwitchesWrapAndEachBandRecallsItsFrequency) {
  radio k2;
  k2.feed("SW01;FA00010120000;SW01;");
  EXPECT_EQ(k2.feed("FA;"), "FA00014060000;");
  k2.feed("SW03;");
  EXPECT_EQ(k2.feed("FA;"), "FA00010120000;");
  for (int i = 0; i < 6; ++i) k2.feed("SW01;");
  EXPECT_EQ(k2.feed("FA;"), "FA00001810000;");
  EXPECT_EQ(k2.front_panel_band_down(), "");
  EXPECT_EQ(k2.feed("FA;"), "FA00028060000;");
}

TEST(SimRadio, FrequencyInAnotherBandChangesBand) {
  radio k2;
  EXPECT_EQ(k2.feed("AI2;FA00021060000;").substr(0, 2), "IF");
  EXPECT_EQ(k2.state().band, 6U);
  k2.feed("SW03;");
  EXPECT_EQ(k2.feed("FA;"), "FA00018086000;");
  k2.feed("SW01;");
  EXPECT_EQ(k2.feed("FA;"), "FA00021060000;");
}

TEST(SimRadio, RitClearKeepsFrequency) {
  radio k2;
  EXPECT_EQ(k2.front_panel_rit(-150), "") << "AI0 reports nothing";
  EXPECT_EQ(k2.feed("IF;"), "IF00007040000     -015010 0003000001 ;");
  k2.feed("AI2;");
  // The knob reports the word that carries the offset.
  EXPECT_EQ(k2.front_panel_rit(-140), "IF00007040000     -014010 0003000001 ;");
  EXPECT_EQ(k2.feed("RC;IF;"), "IF00007040000     +000010 0003000001 ;");
}

TEST(SimRadio, DisplayCarriesEightBitBytesButNoFramingBytes) {
  radio k2;
  k2.feed("FA00028999990;FR0;");
  k2.front_panel_rit(10);
  const std::string reply = k2.feed("DS;");
  ASSERT_EQ(reply.size(), 13U);
  EXPECT_EQ(reply.substr(0, 2), "DS");
  EXPECT_EQ(reply.back(), ';');
  const std::string inside = reply.substr(2, 10);
  EXPECT_EQ(inside.find(';'), std::string::npos);
  EXPECT_EQ(inside.find('\0'), std::string::npos);
  EXPECT_EQ(inside.substr(0, 5), "02899");
  EXPECT_EQ(static_cast<unsigned char>(inside[5]), 0x80U | '9');
  EXPECT_EQ(inside.substr(6, 2), "99");
  EXPECT_NE(static_cast<unsigned char>(inside[8]) & 0x80U, 0U);
}

TEST(SimRadio, SMeterMovesOnEveryQueryWithinItsScale) {
  radio k2(42);
  std::string last = k2.feed("BG;");
  for (int i = 0; i < 200; ++i) {
    const std::string now = k2.feed("BG;");
    ASSERT_EQ(now.size(), 5U);
    ASSERT_NE(now, last);
    const int value = std::stoi(now.substr(2, 2));
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 10);
    last = now;
  }
}

// The S meter's four digits are the bar graph's reading on a finer scale.
int s_meter_for(int bars) {
  static constexpr int scale[] = {0, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15};
  return scale[bars];
}

TEST(SimRadio, SMeterAndBarGraphReadTheSameSignal) {
  radio k2(11);
  for (int i = 0; i < 200; ++i) {
    const std::string sm = k2.feed("SM;");
    ASSERT_EQ(sm.size(), 7U) << sm;
    ASSERT_EQ(std::stoi(sm.substr(2, 4)), s_meter_for(k2.state().s_meter)) << sm;
    const std::string bg = k2.feed("BG;");
    ASSERT_EQ(std::stoi(bg.substr(2, 2)), k2.state().s_meter) << bg;
  }
  k2.hear_signal(10);
  EXPECT_EQ(k2.state().s_meter, 10);
  EXPECT_EQ(k2.feed("SM;"), "SM0014;");
}

struct transmit_case {
  const char* power;
  const char* meters;
};

class SimRadioTransmitMeter : public ::testing::TestWithParam<transmit_case> {};

// On transmit both meters show the power output and stay put; back on receive they wander again.
TEST_P(SimRadioTransmitMeter, ReadsPowerOutput) {
  radio k2(4);
  k2.feed(GetParam().power);
  k2.feed("TX;");
  const std::string readings = GetParam().meters;
  EXPECT_EQ(k2.feed("BG;SM;BG;SM;"), readings + readings);
  k2.feed("RX;");
  const std::string first = k2.feed("BG;");
  EXPECT_NE(k2.feed("BG;"), first);
}

INSTANTIATE_TEST_SUITE_P(Powers, SimRadioTransmitMeter,
                         ::testing::Values(transmit_case{"PC000;", "BG00;SM0000;"},
                                           transmit_case{"PC050;", "BG03;SM0005;"},
                                           transmit_case{"PC075;", "BG05;SM0008;"},
                                           transmit_case{"PC150;", "BG10;SM0015;"}));

TEST(SimRadio, KeyerSendsTextAtTheKeyerSpeed) {
  radio k2;
  // PARIS and a word space are fifty dots: one word, five seconds at 12 WPM.
  EXPECT_EQ(k2.feed("KS012;KY PARIS ;"), "");
  EXPECT_EQ(k2.next_change_ns(), 1'400'000'000);  // P: eleven dots and a three-dot gap
  k2.let_time_pass(4'999'000'000);
  EXPECT_EQ(k2.state().cw.queued(), " ");
  EXPECT_EQ(k2.state().cw.sent(), "PARIS");
  k2.let_time_pass(1'000'000);
  EXPECT_EQ(k2.state().cw.queued(), "");
  EXPECT_EQ(k2.state().cw.sent(), "PARIS ");
  EXPECT_EQ(k2.next_change_ns(), -1);
}

TEST(SimRadio, KeyerBufferFillsAndEmptiesInTime) {
  radio k2;
  const std::string message(24, 'E');  // four dots each: 240 ms at the default 20 WPM
  EXPECT_EQ(k2.feed("KY " + message + ";KY;KY " + message + ";KY;"), "KY0;KY1;");
  k2.let_time_pass(239'000'000);
  EXPECT_EQ(k2.feed("KY;"), "KY1;");
  EXPECT_EQ(k2.state().cw.queued().size(), 48U);
  k2.let_time_pass(1'000'000);
  EXPECT_EQ(k2.state().cw.sent(), "E");
  k2.let_time_pass(23 * 240'000'000LL - 1);
  EXPECT_EQ(k2.feed("KY;"), "KY1;");
  k2.let_time_pass(1);
  EXPECT_EQ(k2.feed("KY;"), "KY0;");
  // A faster keyer takes the next character at the new speed.
  k2.feed("KS040;");
  k2.let_time_pass(120'000'000);
  EXPECT_EQ(k2.state().cw.queued().size(), 23U);
  EXPECT_EQ(k2.state().cw.sent(), std::string(25, 'E'));
}

// The chosen models: a KS acts at once, on the character being sent too, which is then
// recorded as sent at no one speed; RX stops the keyer and drops what it holds.
TEST(SimRadio, KeyerSpeedActsAtOnceAndBackToReceiveDropsTheText) {
  radio k2;
  k2.feed("KS020;KY EEE;");       // E: four dots, 240 ms at 20 WPM
  k2.let_time_pass(240'000'000);  // the first E is done
  k2.let_time_pass(120'000'000);  // half of the second
  k2.feed("KS040;");              // the rest of it takes 60 ms at 40 WPM
  k2.let_time_pass(60'000'000 + 120'000'000);
  EXPECT_EQ(k2.state().cw.sent(), "EEE");
  EXPECT_EQ(k2.state().cw.sent_speeds(), (std::vector<int>{20, 0, 40}));

  k2.feed("KY TEST;");
  k2.let_time_pass(1);
  EXPECT_EQ(k2.feed("RX;KY;"), "KY0;");
  EXPECT_EQ(k2.state().cw.queued(), "");
  k2.let_time_pass(1'000'000'000);
  EXPECT_EQ(k2.state().cw.sent(), "EEE");
}

TEST(SimRadio, PowerCycleForgetsReportingAndKeepsTheRest) {
  radio k2;
  k2.feed("AI2;K22;FA00014060000;KY CQ CQ;");
  EXPECT_EQ(k2.feed("PS0;FA00021"), "");
  EXPECT_FALSE(k2.state().powered);
  EXPECT_EQ(k2.state().cw.queued(), "");
  // Nor does the dead radio's front panel do anything.
  EXPECT_EQ(k2.turn_knob(100), "");
  EXPECT_EQ(k2.front_panel_band_up(), "");
  EXPECT_EQ(k2.spin(), "");
  k2.front_panel_power_on();
  // The half-sent frequency went with the power; reporting and the command set start afresh.
  EXPECT_EQ(k2.feed("FA;AI;K2;PS;"), "FA00014060000;AI0;K20;PS1;");
  // Busy transmitting, PS0 is refused like other SETs; the power switch still works.
  EXPECT_EQ(k2.feed("TX;PS0;"), "?;");
  k2.front_panel_power_off();
  k2.front_panel_power_on();
  EXPECT_EQ(k2.feed("TQ;"), "TQ0;");
}

TEST(SimRadio, LockHoldsTheKnobButNotTheCommands) {
  radio k2;
  k2.feed("AI2;LK1;");
  EXPECT_EQ(k2.turn_knob(500), "");
  EXPECT_EQ(k2.state().vfo_a_hz, 7'040'000);
  EXPECT_EQ(k2.feed("UP4;FA;").substr(0, 14), "FA00007041000;");
  k2.feed("LK0;");
  EXPECT_EQ(k2.turn_knob(500).substr(0, 14), "FA00007041500;");
}

TEST(SimRadio, SameSeedSameTraffic) {
  auto traffic = [](std::uint64_t seed) {
    radio k2(seed);
    std::string out = k2.feed("AI2;K22;");
    for (int i = 0; i < 300; ++i) out += k2.spin() + k2.feed("BG;");
    return out;
  };
  EXPECT_EQ(traffic(7), traffic(7));
  EXPECT_NE(traffic(7), traffic(8));
}

TEST(SimRadio, SpinMakesEveryKindOfReportAndStaysInRange) {
  radio k2(3);
  k2.feed("AI2;K22;");
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    out += k2.spin();
    ASSERT_GE(k2.state().vfo_a_hz, k2sim::lowest_hz);
    ASSERT_LE(k2.state().vfo_a_hz, k2sim::highest_hz);
  }
  for (const char* word : {"FA", "IF", "MD", "FW", "NB"})
    EXPECT_NE(out.find(word), std::string::npos) << word;
}

}  // namespace
