// --trace on the real program: a trace that cannot be written is refused at the start without
// holding it up (a FIFO that no program reads, /dev/full); a trace that stops taking records
// while the program runs is told once, on the screen and on standard error, and ends whole;
// and the radio's replies, which come a character at a time, are recorded a reply a line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "hardening.h"
#include "rig.h"
#include "rig_expect.h"
#include "text_file.h"

namespace {

using k2rig::file_text;
using k2rig::lines_of;

using k2rig::expect_exit;
using k2rig::fd;
using k2rig::in;
using k2rig::k2term_process;
using k2rig::kQuitKeys;
using k2rig::kStartupCommands;
using k2rig::process_options;
using k2rig::scratch_dir;
using k2rig::serial_line;
using input = process_options::input;

// The records of one direction, without their stamps: "from radio " -> {"FW040031;", ...}.
std::vector<std::string> records_of(const std::string& text, std::string_view who) {
  std::vector<std::string> found;
  const std::string mark = "Z " + std::string(who) + " ";
  for (const std::string& line : lines_of(text)) {
    if (line.size() > 27 && line.compare(26, mark.size(), mark) == 0) {
      found.push_back(line.substr(26 + mark.size()));
    }
  }
  return found;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::size_t count_in(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

process_options traced(const std::string& trace, const serial_line& line, input keys) {
  process_options o;
  o.args = {"--trace=" + trace, line.path()};
  o.stdin_from = keys;
  return o;
}

// ---- Refused at the start -------------------------------------------------------------

// A FIFO that no program reads held open() for ever, with the ending signals already blocked:
// only SIGKILL ended the program. It is refused at once, before the radio hears anything.
TEST(K2termTraceStart, AFifoThatNoProgramReadsIsRefusedAtOnce) {
  scratch_dir dir;
  const std::string fifo = dir.file("trace.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  serial_line line;
  k2term_process k2(traced(fifo, line, input::keyboard));
  expect_exit(k2, 4);
  EXPECT_EQ(k2.stdout_text(), "");
  EXPECT_EQ(k2.stderr_text(), "k2term: cannot write the trace " + fifo +
                                  ": no program reads this FIFO (start its reader first)\n");
  EXPECT_EQ(line.read_available(), "");
}

// With its reader there first, a FIFO is a trace like a file: whole records as they happen.
TEST(K2termTraceStart, AFifoWithItsReaderGetsTheRecordsAsTheyHappen) {
  scratch_dir dir;
  const std::string fifo = dir.file("trace.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  serial_line line;
  k2term_process k2(traced(fifo, line, input::keyboard));
  k2rig::start_session(line, k2);
  std::string got;
  const auto until = in();
  while (got.find("Z to radio KS;\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - k2rig::clock::now());
    pollfd p{reader.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n <= 0) break;  // the program closed it
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(records_of(got, "to radio"),
            (std::vector<std::string>{"AI2;", "K22;", "PC050;", "UP1;", "RC;", "DS;", "FW00001;",
                                      "GT;", "NB;", "KS;"}))
      << got;
  k2.send_keys(kQuitKeys);
  expect_exit(k2, 0);
}

// /dev/full takes nothing and was taken without a word; so is a file at its size limit. Both
// are refused at the start, as a file that cannot be opened is.
TEST(K2termTraceStart, AFileThatTakesNothingIsRefusedAtTheStart) {
  serial_line line;
  {
    k2term_process k2(traced("/dev/full", line, input::null));
    expect_exit(k2, 4);
    EXPECT_EQ(k2.stdout_text(), "");
    EXPECT_EQ(k2.stderr_text(),
              "k2term: cannot write the trace /dev/full: No space left on device\n");
  }
  if (::access("/usr/bin/prlimit", X_OK) == 0) {
    // Room for less than the first record: the part that went is cut back off, and the file
    // is as it was. (A limit of 0 would stop a sanitizer's runtime before the program.)
    scratch_dir dir;
    const std::string trace = dir.file("trace");
    process_options o = traced(trace, line, input::null);
    o.program = "/usr/bin/prlimit";
    o.args.insert(o.args.begin(), {"--fsize=10", K2TERM_BINARY});
    k2term_process k2(o);
    expect_exit(k2, 4);
    EXPECT_EQ(k2.stdout_text(), "");
    // Standard error is a pipe, which the limit does not bind.
    EXPECT_EQ(k2.stderr_text(), "k2term: cannot write the trace " + trace + ": File too large\n");
    EXPECT_EQ(file_text(trace), "");
  }
  EXPECT_EQ(line.read_available(), "");
}

// ---- Stopped while running ------------------------------------------------------------

// The file reaches its size limit while the operator works: one status line and one line on
// standard error say so, the trace ends with a whole record, and the radio goes on as before.
TEST(K2termTraceWhileRunning, AFileAtItsSizeLimitIsToldOnceAndEndsWhole) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit here";
  constexpr int limit = 900;
  scratch_dir dir;
  const std::string trace = dir.file("trace");
  serial_line line;
  process_options o = traced(trace, line, input::keyboard);
  o.program = "/usr/bin/prlimit";
  o.args.insert(o.args.begin(), {"--fsize=" + std::to_string(limit), K2TERM_BINARY});
  k2term_process k2(o);
  k2rig::start_session(line, k2);

  const std::string told = "Trace stopped: cannot write " + trace + ": File too large";
  // Each S meter question and its answer add two records, until the limit is passed.
  auto ask_s_meter = [&] {
    const std::size_t from = k2.lines().size();
    k2.send_keys("s");
    EXPECT_EQ(line.read_exact(3, in()), "BG;");
    line.write("BG07;");
    return k2.wait_for_line("S meter = 7", in(), from).has_value();
  };
  bool stopped = false;
  for (int i = 0; i < 40 && !stopped; ++i) {
    ASSERT_TRUE(ask_s_meter()) << k2.stdout_text();
    stopped = k2.wait_for_line(told, k2rig::clock::now()).has_value();
  }
  ASSERT_TRUE(k2.wait_for_line(told, in())) << k2.stdout_text() << k2.stderr_text();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ask_s_meter()) << "the radio no longer works";
  k2.send_keys(kQuitKeys);
  expect_exit(k2, 0);

  EXPECT_EQ(count(k2.lines(), told), 1u) << k2.stdout_text();
  EXPECT_EQ(count_in(k2.stderr_text(), "k2term: " + told + "\n"), 1u) << k2.stderr_text();
  const std::string text = file_text(trace);
  EXPECT_LE(text.size(), static_cast<std::size_t>(limit));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the trace ends in a torn record:\n" << text;
  for (const std::string& l : lines_of(text)) {
    EXPECT_TRUE(l.starts_with("... trace ends: File too large") || l.find("Z ") == 26) << l;
  }
}

// ---- A record a reply -------------------------------------------------------------------

// Replies that come at the line's pace, a byte a read, are one record each.
TEST(K2termTraceRecords, RepliesAtTheLinesPaceAreOneRecordEach) {
  scratch_dir dir;
  const std::string trace = dir.file("trace");
  serial_line line;
  k2term_process k2(traced(trace, line, input::keyboard));
  k2rig::start_session(line, k2);
  line.write_paced("FW040031;IF00014060000     +000000 0003000001 ;");
  k2.send_keys("s");
  EXPECT_EQ(line.read_exact(3, in()), "BG;");
  line.write_paced("BG07;");
  ASSERT_TRUE(k2.wait_for_line("S meter = 7", in())) << k2.stdout_text();
  k2.send_keys(kQuitKeys);
  expect_exit(k2, 0);

  const std::string text = file_text(trace);
  EXPECT_EQ(
      records_of(text, "from radio"),
      (std::vector<std::string>{"FW040031;", "IF00014060000     +000000 0003000001 ;", "BG07;"}))
      << text;
  EXPECT_EQ(records_of(text, "to radio"),
            (std::vector<std::string>{"AI2;", "K22;", "PC050;", "UP1;", "RC;", "DS;", "FW00001;",
                                      "GT;", "NB;", "KS;", "BG;"}))
      << text;
}

// The simulated radio at 4800 baud, as a real one: every record of what it sent is one whole
// reply, and every record of what went to it one command.
TEST(K2termTraceRecords, TheSimulatedRadiosRepliesAreWholeRecords) {
#ifndef K2SIM_BINARY
  GTEST_SKIP() << "k2sim is not part of this build";
#else
  process_options sim_options;
  sim_options.program = K2SIM_BINARY;
  k2term_process sim(sim_options);
  const auto first = sim.wait_for_line_matching([](const std::string&) { return true; }, in());
  ASSERT_TRUE(first) << sim.stderr_text();
  const std::string device = sim.lines().front();
  ASSERT_TRUE(device.starts_with("/")) << device;

  scratch_dir dir;
  const std::string trace = dir.file("trace");
  process_options o;
  o.args = {"--trace=" + trace, device};
  k2term_process k2(o);
  ASSERT_TRUE(k2.wait_for_line_matching(
      [](const std::string& l) { return l.ends_with(" Hz filter"); }, in()))
      << k2.stdout_text() << k2.stderr_text();
  ASSERT_TRUE(k2.wait_for_key_mode(in()));
  const std::size_t from = k2.lines().size();
  k2.send_keys("s");
  ASSERT_TRUE(k2.wait_for_line_matching(
      [](const std::string& l) { return l.starts_with("S meter = "); }, in(), from))
      << k2.stdout_text();
  k2.send_keys(kQuitKeys);
  expect_exit(k2, 0);

  const std::string text = file_text(trace);
  const auto replies = records_of(text, "from radio");
  EXPECT_GE(replies.size(), 5u) << text;
  for (const std::string& r : replies) {
    EXPECT_TRUE(r.size() > 1 && r.find(';') == r.size() - 1) << "a reply cut or joined: " << r;
  }
  const auto commands = records_of(text, "to radio");
  EXPECT_GE(commands.size(), kStartupCommands.size() / 4) << text;
  for (const std::string& c : commands) {
    EXPECT_TRUE(c.size() > 1 && c.find(';') == c.size() - 1) << "a command cut or joined: " << c;
  }
#endif
}

}  // namespace
