// The receive path of the real k2term: what the radio sends on the line, and exactly which
// lines the operator then sees. Framing and number reading have unit tests of their own; here
// the bytes go through a real pty, the receive thread and the dispatcher together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rig.h"

namespace {

using k2rig::kStartupCommands;

using namespace std::string_literals;
using k2rig::deadline;
using k2rig::fd;
using k2rig::in;
using k2rig::k2term_process;
using k2rig::serial_line;
using lines_t = std::vector<std::string>;

// A reply no case uses, whose line marks the end of what the bytes before it printed: the
// receive thread handles replies in order, so anything they printed comes ahead of it.
constexpr std::string_view kSentinel = "FW9876;";
constexpr std::string_view kSentinelLine = "9876 Hz filter";

// The same from the keyboard: "B" prints a line of its own, after a display that F1 printed.
constexpr std::string_view kKeySentinel = "B";
constexpr std::string_view kKeySentinelLine = "Band UP";
constexpr std::string_view kF1 = "\x1bOP";

std::string proc(pid_t pid, const std::string& entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The value of a "name: value" field of a /proc file; nullopt when it is missing.
std::optional<std::uint64_t> proc_field(const std::string& path, std::string_view name) {
  std::ifstream file(path);
  std::string key;
  std::string rest;
  while (file >> key && std::getline(file, rest)) {
    if (key == name) return std::stoull(rest);
  }
  return std::nullopt;
}

// Bytes the program has taken in with read(), all its threads together.
std::uint64_t bytes_read_by(pid_t pid) {
  return proc_field(proc(pid, "io"), "rchar:").value_or(0);
}

// Run state of each of the program's threads ('S' asleep, 'R' running or runnable...).
std::map<std::string, char> thread_states(pid_t pid) {
  std::map<std::string, char> states;
  for (const auto& task : std::filesystem::directory_iterator(proc(pid, "task"))) {
    std::ifstream stat(task.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may hold anything; the state follows the last ')'.
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size())
      states[task.path().filename()] = text[close + 2];
  }
  return states;
}

// n as two digits, for the decimals of a shown frequency that change from case to case.
std::string two_digits(std::size_t n) {
  return std::string(1, static_cast<char>('0' + n / 10 % 10)) + static_cast<char>('0' + n % 10);
}

// A running k2term on a fresh line, past its start-up: the line is set up, the start-up
// commands are out and the keys are live, so what the test writes next is a reply.
class Receiving : public testing::Test {
 protected:
  void SetUp() override { start(line.path()); }

  void start(const std::string& device) {
    k2.emplace(std::initializer_list<std::string>{device});
    ASSERT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands);
    ASSERT_TRUE(k2->wait_for_line("Port initialized", in())) << k2->stdout_text();
    ASSERT_TRUE(k2->wait_for_key_mode(in())) << k2->stdout_text() << k2->stderr_text();
  }

  // Lines printed from `from` up to the line `last`, which is left out; nullopt if it never came.
  std::optional<lines_t> lines_up_to(std::string_view last, std::size_t from) {
    const auto at = k2->wait_for_line(last, in(), from);
    if (!at) return std::nullopt;
    const lines_t all = k2->lines();
    return lines_t(all.begin() + static_cast<std::ptrdiff_t>(from),
                   all.begin() + static_cast<std::ptrdiff_t>(*at));
  }

  // Everything the replies in `bytes` made the program print.
  std::optional<lines_t> printed_for(std::string_view bytes) {
    const std::size_t from = k2->lines().size();
    line.write(bytes);
    line.write(kSentinel);
    return lines_up_to(kSentinelLine, from);
  }

  // Everything F1 printed.
  std::optional<lines_t> printed_for_f1() {
    const std::size_t from = k2->lines().size();
    k2->send_keys(std::string(kF1) + std::string(kKeySentinel));
    return lines_up_to(kKeySentinelLine, from);
  }

  std::string output() const { return "stdout:\n" + k2->stdout_text() + k2->stderr_text(); }

  serial_line line;
  std::optional<k2term_process> k2;  // after the line: it goes first, while the line still exists
};

// ---- Replies and the lines they print --------------------------------------------------

struct reply_case {
  std::string name;
  std::string bytes;  // as the radio sends them, ";" included
  lines_t lines;      // exactly what is printed, in order
};

std::string case_name(const testing::TestParamInfo<reply_case>& info) {
  return info.param.name;
}

// Names the case in test lists and failures, rather than a dump of its bytes.
void PrintTo(const reply_case& c, std::ostream* os) {
  *os << c.name;
}

class Dispatch : public Receiving, public testing::WithParamInterface<reply_case> {};

TEST_P(Dispatch, PrintsExactlyTheLinesOfTheReply) {
  const reply_case& c = GetParam();
  const auto printed = printed_for(c.bytes);
  ASSERT_TRUE(printed) << output();
  EXPECT_EQ(*printed, c.lines);
}

const std::string kA = "FA00007040000;";
const std::string kB = "FB00014060120;";
const std::string kARxTx = "7040.00 Khz. VFO A Receive and transmit";

// The reply words and their forms. The stored words without a line of their own print nothing;
// FA, FB, FR wait for FT, which shows the display.
INSTANTIATE_TEST_SUITE_P(
    Words, Dispatch,
    testing::Values(
        reply_case{"IF_silent", "IF00007040000     +00000000030000001 ;", {}},
        reply_case{"AN_silent", "AN1;", {}}, reply_case{"GT_silent", "GT004;", {}},
        reply_case{"KS_silent", "KS020;", {}}, reply_case{"KY_silent", "KY0;", {}},
        reply_case{"LK_silent", "LK1;", {}}, reply_case{"NB_silent", "NB1;", {}},
        reply_case{"PA_silent", "PA1;", {}}, reply_case{"PC_silent", "PC050;", {}},
        reply_case{"PS_silent", "PS1;", {}}, reply_case{"RA_silent", "RA01;", {}},
        reply_case{"RT_silent", "RT1;", {}}, reply_case{"SQ_silent", "SQ012;", {}},
        reply_case{"XT_silent", "XT1;", {}},
        reply_case{"FA_FB_FR_wait_for_FT", kA + kB + "FR0;", {}},
        reply_case{"FW_bandwidth", "FW05001;", {"500 Hz filter"}},
        reply_case{"FW_first_four_only", "FW12345678;", {"1234 Hz filter"}},
        reply_case{"FW_sign_and_blank", "FW-12x;FW 42;", {"-12 Hz filter", "42 Hz filter"}},
        reply_case{"FW_no_number", "FW;FWx500;", {}},
        reply_case{"MD_names",
                   "MD1;MD2;MD3;MD6;MD7;MD9;",
                   {"LSB", "USB", "CW", "RTTY", "CW Reverse", "RTTY Reverse"}},
        reply_case{"MD_read_as_number", "MD03;MD3x;MD 3;", {"CW", "CW", "CW"}},
        reply_case{"MD_no_such_mode", "MD4;MD5;MD8;MD10;MD-1;MD0;", {}},
        reply_case{"MD_no_number", "MD;MDx3;MD99999999999;", {}},
        reply_case{"BG_meter", "BG12;", {"S meter = 12"}},
        reply_case{"BG_number_then_text", "BG12x;", {"S meter = 12"}},
        reply_case{"BG_zero", "BG00;", {"S meter = 0"}},
        reply_case{"BG_no_number", "BG;BGx1;BG99999999999;", {}},
        reply_case{"FT_with_both_VFOs", kA + kB + "FR0;FT0;", {kARxTx, ""}},
        reply_case{"FT_without_VFOs", "FT0;", {""}},
        reply_case{"FT_without_FB", kA + "FR0;FT0;", {""}},
        reply_case{"FT_without_FA", kB + "FR1;FT1;", {""}},
        // Words are case-sensitive: the lowercase "fa" leaves VFO A as it was.
        reply_case{
            "lowercase_ignored", kA + kB + "FR0;fa00014000000;md3;Md3;fw05001;FT0;", {kARxTx, ""}},
        reply_case{"other_words_ignored", "SW01;ZZ123;K22;DS0123;", {}},
        reply_case{"too_short_passed_over", ";M;;F;", {}}),
    case_name);

// What a line can carry besides clean replies: 8-bit display data, NUL noise, stray CR/LF and
// overlong replies.
INSTANTIATE_TEST_SUITE_P(
    OddBytes, Dispatch,
    testing::Values(
        reply_case{"DS_top_bit_bytes",
                   [] {
                     std::string ds = "DS";
                     for (int b = 128; b < 256; ++b) ds += static_cast<char>(b);
                     return ds + ";";
                   }(),
                   {}},
        reply_case{"top_bit_after_number", "MD3\xb0;BG07\xff;", {"CW", "S meter = 7"}},
        reply_case{"top_bit_before_word", "\xffMD3;\x80"s + "FW05001;", {}},
        reply_case{"NUL_inside_reply", "M\0D3;"s, {"CW"}},
        reply_case{"NUL_between_replies", "\0\0MD2;\0BG\0"s + "07;\0"s, {"USB", "S meter = 7"}},
        reply_case{"CR_LF_before_word", "\r\nMD3;\nMD2;\rFW05001;", {}},
        reply_case{"IF_150_data_chars", "IF" + std::string(150, '7') + ";MD2;", {"USB"}},
        // Cut at the cap, the reply still counts; the bytes past it are dropped, not a reply.
        reply_case{"overlong_reply_cut",
                   "MD3" + std::string(300, 'x') + "MD2;BG05;",
                   {"CW", "S meter = 5"}}),
    case_name);

// ---- The frequency display: after FT, and on F1 ----------------------------------------

class Display : public Receiving, public testing::WithParamInterface<reply_case> {};

TEST_P(Display, ShowsTheVfoRolesAfterFTAndOnF1) {
  const reply_case& c = GetParam();
  const auto after_ft = printed_for(c.bytes);
  ASSERT_TRUE(after_ft) << output();
  EXPECT_EQ(*after_ft, c.lines) << "after FT";
  const auto on_f1 = printed_for_f1();
  ASSERT_TRUE(on_f1) << output();
  EXPECT_EQ(*on_f1, c.lines) << "on F1";
}

INSTANTIATE_TEST_SUITE_P(
    Roles, Display,
    testing::Values(
        reply_case{"same_0", kA + kB + "FR0;FT0;", {kARxTx, ""}},
        reply_case{
            "same_1", kA + kB + "FR1;FT1;", {"14060.12 Khz. VFO B Receive and transmit", ""}},
        reply_case{"same_2", kA + kB + "FR2;FT2;", {""}},
        reply_case{"A_transmits",
                   kA + kB + "FR1;FT0;",
                   {"7040.00 Khz. VFO A Transmit ", "14060.12 Khz. VFO B Receive ", ""}},
        reply_case{"B_transmits",
                   kA + kB + "FR0;FT1;",
                   {"7040.00 Khz. VFO A Receive ", "14060.12 Khz. VFO B Transmit ", ""}},
        reply_case{"no_FR_A_transmits",
                   kA + kB + "FT0;",
                   {"7040.00 Khz. VFO A Transmit ", "14060.12 Khz. VFO B Receive ", ""}},
        reply_case{"different_neither", kA + kB + "FR0;FT2;", {""}},
        // The 1 Hz digit is not shown, and the 100 MHz digit is outside the cut.
        reply_case{"worked_examples",
                   "FA00014060129;FB00144200000;FR1;FT0;",
                   {"14060.12 Khz. VFO A Transmit ", "44200.00 Khz. VFO B Receive ", ""}},
        // A report that is no frequency leaves its VFO out, never showing an invented figure.
        reply_case{"A_not_digits",
                   "FA00007O40000;" + kB + "FR1;FT0;",
                   {"14060.12 Khz. VFO B Receive ", ""}},
        reply_case{"B_missing", kA + "FR0;FT0;", {""}}),
    case_name);

// ---- Timing of the line ----------------------------------------------------------------

// At 4800 baud a reply trickles in a byte at a time, each read bringing one character.
TEST_F(Receiving, RepliesAtTheLineRateArriveWhole) {
  const std::string replies =
      "MD3;MD2;FW04003;BG07;MD1;FW02001;IF00007040000     +00000000030000001 ;MD6;" + kA + kB +
      "FR0;FT0;MD7;BG12;FW15002;MD9;PC050;MD3;FW02504;BG03;";
  const lines_t want = {"CW",           "USB",          "400 Hz filter",
                        "S meter = 7",  "LSB",          "200 Hz filter",
                        "RTTY",         kARxTx,         "",
                        "CW Reverse",   "S meter = 12", "1500 Hz filter",
                        "RTTY Reverse", "CW",           "250 Hz filter",
                        "S meter = 3"};
  const std::size_t from = k2->lines().size();
  line.write_paced(replies);
  line.write(kSentinel);
  const auto printed = lines_up_to(kSentinelLine, from);
  ASSERT_TRUE(printed) << output();
  EXPECT_EQ(*printed, want);
}

// Every split point of a group of replies, with the program's read of the first part between
// the two writes, so the reply being gathered must wait across reads. The figures and roles
// change from split to split, so a lost or cut reply cannot hide behind the value before it.
TEST_F(Receiving, ReplySplitAtAnyByteArrivesWhole) {
  const std::size_t length = ("FA00007040xx0;FB00014060xx0;FR1;FT0;"s).size();
  for (std::size_t cut = 1; cut < length; ++cut) {
    SCOPED_TRACE("split after " + std::to_string(cut) + " bytes");
    const std::string xx = two_digits(cut);
    const bool a_transmits = cut % 2 == 0;
    const std::string replies =
        "FA00007040" + xx + "0;FB00014060" + xx + "0;" + (a_transmits ? "FR1;FT0;" : "FR0;FT1;");
    ASSERT_EQ(replies.size(), length);
    const lines_t want = a_transmits ? lines_t{"7040." + xx + " Khz. VFO A Transmit ",
                                               "14060." + xx + " Khz. VFO B Receive ", ""}
                                     : lines_t{"7040." + xx + " Khz. VFO A Receive ",
                                               "14060." + xx + " Khz. VFO B Transmit ", ""};

    const std::size_t from = k2->lines().size();
    const std::uint64_t before = bytes_read_by(k2->pid());
    line.write(std::string_view(replies).substr(0, cut));
    const deadline until = in();
    while (bytes_read_by(k2->pid()) < before + cut && k2rig::clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(bytes_read_by(k2->pid()), before + cut) << "the first part was never read";
    line.write(std::string_view(replies).substr(cut));
    line.write(kSentinel);
    const auto printed = lines_up_to(kSentinelLine, from);
    ASSERT_TRUE(printed) << output();
    EXPECT_EQ(*printed, want);
  }
}

// ---- Floods ----------------------------------------------------------------------------

// Megabytes of line noise without a ";" are one endless reply: the program keeps only its
// first characters, so memory stays flat and the next reply after the noise's end is answered.
TEST_F(Receiving, FloodWithoutTerminatorKeepsMemoryFlat) {
  const auto rss_kib = [&] { return proc_field(proc(k2->pid(), "status"), "VmRSS:"); };
  const auto before = rss_kib();
  ASSERT_TRUE(before);

  std::string chunk(64 * 1024, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const auto b = static_cast<char>(1 + i % 255);  // every byte value, never NUL first
    chunk[i] = b == ';' ? 'x' : b;
  }
  constexpr std::size_t kFlood = 8u << 20;
  for (std::size_t sent = 0; sent < kFlood; sent += chunk.size()) line.write(chunk);

  const auto printed = printed_for(";MD3;");
  ASSERT_TRUE(printed) << output();
  EXPECT_EQ(*printed, lines_t{"CW"});
  const auto after = rss_kib();
  ASSERT_TRUE(after);
  EXPECT_LT(*after, *before + 4 * 1024)
      << "VmRSS " << *before << " kB before, " << *after << " kB after " << kFlood << " bytes";
}

// ---- The line going away ---------------------------------------------------------------

// The program reaches its line through a name of its own (as through a udev link), so that
// after the hang-up its retries find only what the test puts there.
class LineLost : public Receiving {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "k2term-receive-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    link = dir + "/radio";
    line.link_as(link);
    start(link);
  }
  void TearDown() override {
    k2.reset();
    ::unlink(link.c_str());
    ::rmdir(dir.c_str());
  }

  std::string dir;
  std::string link;
};

// After the hang-up the name points at a line that another program holds, so every retry
// opens it and is refused: each one is an event to wait on, and the loss is still reported
// once. In between, the keys work and no thread of the program is busy.
TEST_F(LineLost, ReportsTheLossOnceKeepsTheKeysAndSleeps) {
  serial_line held;
  fd holder(::open(held.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  fd opens(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(opens);
  ASSERT_GE(::inotify_add_watch(opens.get(), held.path().c_str(), IN_OPEN), 0);
  const auto next_retry = [&] {
    const deadline until = in();
    for (;;) {
      alignas(inotify_event) char buf[4096];
      if (::read(opens.get(), buf, sizeof buf) > 0) return true;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - k2rig::clock::now());
      if (left.count() <= 0) return false;
      pollfd p{opens.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  };
  held.link_as(link);

  line.hang_up();
  const auto lost = k2->wait_for_line("Serial port lost", in());
  ASSERT_TRUE(lost) << output();
  ASSERT_TRUE(next_retry()) << "the path was never opened again\n" << output();

  // A thread that spins is running at nearly every look; a waiting one almost never. A look
  // is five glances a few milliseconds apart, and a thread counts as busy at a look when it
  // was running at most of them: the threads that have just printed the key's line (the keys,
  // the console's writer) may still be on their way back to sleep at the first glance, the
  // more so on a loaded machine, but not at the later ones.
  constexpr int kLooks = 10;
  constexpr int kGlances = 5;
  std::map<std::string, int> busy;
  std::size_t from = *lost + 1;
  for (int i = 0; i < kLooks; ++i) {
    k2->send_keys(kKeySentinel);
    const auto band = k2->wait_for_line(kKeySentinelLine, in(), from);
    ASSERT_TRUE(band) << "keys stopped working\n" << output();
    from = *band + 1;
    std::map<std::string, int> running;
    for (int glance = 0; glance < kGlances; ++glance) {
      if (glance > 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      for (const auto& [tid, state] : thread_states(k2->pid())) {
        if (state != 'S') ++running[tid];
      }
    }
    for (const auto& [tid, n] : running) {
      if (2 * n > kGlances) ++busy[tid];
    }
  }
  for (const auto& [tid, n] : busy)
    EXPECT_LE(n, kLooks / 2) << "thread " << tid << " was busy at " << n << " of " << kLooks
                             << " looks";

  // A second refused retry, then a key: any report the first retry made is printed by now.
  ASSERT_TRUE(next_retry()) << "no second retry\n" << output();
  k2->send_keys(kKeySentinel);
  ASSERT_TRUE(k2->wait_for_line(kKeySentinelLine, in(), from)) << output();
  const lines_t all = k2->lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), "Serial port lost"), 1) << output();
}

}  // namespace
