// The console against a real pipe: what a slow, full or vanished reader of standard output
// does to the status lines and to the last line of a way out.
#include "controller/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace k2term;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// What standard output may be: a pipe as a shell leaves it, one another program set
// non-blocking, and a socket (as some terminal programs give), which the console does not
// reopen and leaves to its writer alone.
enum class output_kind { blocking_pipe, nonblocking_pipe, socket };

struct pipe_ends {
  int read = -1;
  int write = -1;
  explicit pipe_ends(output_kind kind) {
    int ends[2];
    if (kind == output_kind::socket) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
      const int small = 4096;
      setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    } else {
      EXPECT_EQ(pipe(ends), 0);
      fcntl(ends[1], F_SETPIPE_SZ, 4096);
    }
    read = ends[0];
    write = ends[1];
    if (kind == output_kind::nonblocking_pipe) fcntl(write, F_SETFL, O_NONBLOCK);
  }
  ~pipe_ends() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
};

// Standard output as a stalled SSH session or a paused pager leaves it, blocking or not.
class ConsoleOutput : public testing::TestWithParam<output_kind> {};

// As many lines as the queue holds, printed at once: a slow reader gets them all, in order.
TEST_P(ConsoleOutput, ASlowReaderLosesNoLineThatFitsAndGetsThemInOrder) {
  pipe_ends out(GetParam());
  constexpr int kLines = 4000;  // 14 to 15 bytes each: well within the queue and the pipe
  std::string want;
  for (int i = 0; i < kLines; ++i) want += "S meter = " + std::to_string(i) + "\n";
  ASSERT_LT(want.size(), console::max_waiting);
  std::string got;
  {
    console screen(out.write);
    std::thread reader([&] {
      char buf[256];  // a slow reader: small reads, the pipe full most of the time
      while (got.size() < want.size()) {
        const ssize_t n = ::read(out.read, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    });
    for (int i = 0; i < kLines; ++i) screen.print("S meter = " + std::to_string(i) + "\n");
    reader.join();
  }
  EXPECT_EQ(got, want);
}

// Nobody reads: the prints that fit go on without waiting, and the way out's last line gives
// up at its deadline; nothing follows it.
TEST_P(ConsoleOutput, AReaderThatReadsNothingHoldsUpNoPrintAndNoWayOut) {
  pipe_ends out(GetParam());
  // Left undestroyed, as on a way out: its writer is stuck in a write until the pipe closes.
  auto* screen = new console(out.write);
  const auto before = steady_clock::now();
  for (int i = 0; i < 100; ++i) screen->print(std::string(100, 'x') + "\n");  // over the pipe
  const auto printed = steady_clock::now();
  screen->print_last("Program exit\n", printed + milliseconds(200));
  const auto after = steady_clock::now();
  EXPECT_LT(printed - before, milliseconds(1000)) << "a print waited for the terminal";
  EXPECT_LT(after - printed, milliseconds(1000)) << "the last line waited past its deadline";
  screen->print("after the last line\n");
  fcntl(out.read, F_SETFL, O_NONBLOCK);
  std::string got;
  char buf[4096];
  // What must not come: a quarter of a second of reading, in which it would if it were let go.
  for (int rounds = 0; rounds < 50; ++rounds) {
    const ssize_t n = ::read(out.read, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(got.find("after"), std::string::npos);
}

// A terminal that takes nothing for long costs lines past the bound, never a wait: each print
// returns, the lines that fit come out whole and in order once it reads again, and where the gap
// is, one line says how many it missed.
TEST_P(ConsoleOutput, LinesPastTheBoundAreDroppedWholeAndCounted) {
  pipe_ends out(GetParam());
  constexpr int kLines = 20000;  // about 300 KiB: far past the pipe and the queue
  std::string got;
  std::uint64_t dropped = 0;
  {
    console screen(out.write);
    for (int i = 0; i < kLines; ++i) screen.print("Band UP " + std::to_string(i) + "\n");
    dropped = screen.dropped_lines();
    EXPECT_GT(dropped, 0u);
    const auto kept = static_cast<std::size_t>(kLines) - dropped;
    std::atomic<std::size_t> lines_read{0};
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(out.read, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        lines_read = static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n'));
        if (got.ends_with("after\n")) break;
      }
    });
    // The terminal takes output again: once what was kept is out, the next line finds room,
    // and the count comes before it.
    const auto until = steady_clock::now() + std::chrono::seconds(10);
    while (lines_read < kept && steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    screen.print("after\n");
    reader.join();
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a torn line at the end";
    lines.push_back(got.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "after");
  lines.pop_back();
  // Every line is the one printed next, whole, or a count that stands exactly for the lines
  // missing where it stands; together the counts are every line dropped.
  std::uint64_t next = 0;
  std::uint64_t counted = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("Output stalled: ")) {
      const std::uint64_t missing = std::stoull(line.substr(16));
      EXPECT_EQ(line + "\n", console::dropped_line(missing));
      next += missing;
      counted += missing;
      continue;
    }
    ASSERT_EQ(line, "Band UP " + std::to_string(next)) << "a line missing without a count";
    ++next;
  }
  EXPECT_EQ(next, static_cast<std::uint64_t>(kLines)) << "the last lines are missing, untold";
  EXPECT_EQ(counted, dropped);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ConsoleOutput,
                         testing::Values(output_kind::blocking_pipe, output_kind::nonblocking_pipe,
                                         output_kind::socket),
                         [](const testing::TestParamInfo<output_kind>& info) {
                           switch (info.param) {
                             case output_kind::blocking_pipe:
                               return "BlockingPipe";
                             case output_kind::nonblocking_pipe:
                               return "NonBlockingPipe";
                             case output_kind::socket:
                               return "Socket";
                           }
                           return "";
                         });

TEST(Console, AVanishedReaderIsReportedOnce) {
  signal(SIGPIPE, SIG_IGN);  // as k2term's own threads hold it blocked: the write sees EPIPE
  pipe_ends out(output_kind::blocking_pipe);
  close(out.read);
  out.read = -1;
  std::atomic<int> reported{0};
  {
    console screen(out.write);
    screen.on_reader_gone([&] { ++reported; });
    screen.print("CW\n");
    screen.print("USB\n");
    const auto until = steady_clock::now() + std::chrono::seconds(10);
    while (reported == 0 && steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(1));
    screen.print("LSB\n");
  }
  EXPECT_EQ(reported, 1);
}

// ---- The prompt --------------------------------------------------------------------

// A terminal as standard output: the slave of a pty in raw mode, so that the bytes read from
// the master are the console's own.
struct terminal_ends {
  int master = -1;
  int slave = -1;
  terminal_ends() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
  }
  ~terminal_ends() {
    close(slave);
    close(master);
  }
  void columns(unsigned short n) const {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = n;
    ioctl(master, TIOCSWINSZ, &size);
  }
  // What the terminal got, up to n bytes or a deadline.
  std::string read(std::size_t n) const {
    std::string got;
    const auto until = steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < n && steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t r = ::read(master, buf, sizeof buf);
      if (r > 0) got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  // Whatever else came, after a moment: for showing that nothing more did.
  std::string rest() const {
    std::this_thread::sleep_for(milliseconds(50));
    std::string got;
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      char buf[512];
      const ssize_t r = ::read(master, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
};

const std::string kClear = "\r\x1b[K";

// What is being typed stays on the last line: each status line clears it, goes above it and
// draws it again, and an empty prompt takes it away.
TEST(ConsolePrompt, StaysBelowTheStatusLinesOnATerminal) {
  terminal_ends tty;
  console screen(tty.slave);
  screen.set_prompt("Frequency: 7");
  screen.print("CW\n");
  screen.set_prompt("Frequency: 70");
  screen.set_prompt("Frequency: 70");  // the same again draws nothing
  screen.set_prompt("");
  screen.print("USB\n");
  screen.print("LSB\n");
  const std::string want = "Frequency: 7" + kClear + "CW\nFrequency: 7" + kClear + "Frequency: 70" +
                           kClear + "USB\nLSB\n";
  EXPECT_EQ(tty.read(want.size()), want);
  EXPECT_EQ(tty.rest(), "");
}

TEST(ConsolePrompt, TheLastLineClearsItForGood) {
  terminal_ends tty;
  console screen(tty.slave);
  screen.set_prompt("CW 20 WPM> CQ");
  screen.print_last("Program exit\n", steady_clock::now() + std::chrono::seconds(5));
  screen.set_prompt("CW 20 WPM> CQ D");
  const std::string want = "CW 20 WPM> CQ" + kClear + "Program exit\n";
  EXPECT_EQ(tty.read(want.size()), want);
  EXPECT_EQ(tty.rest(), "");
}

TEST(ConsolePrompt, WiderThanTheTerminalItKeepsItsEnd) {
  terminal_ends tty;
  tty.columns(10);
  console screen(tty.slave);
  screen.set_prompt("CW> CQ CQ DE K2X");
  EXPECT_EQ(tty.read(9), "CQ DE K2X");
}

// A pipe or a file has no last line to come back to: the prompt is not written at all.
TEST(ConsolePrompt, IsNothingOnAPipe) {
  pipe_ends out(output_kind::blocking_pipe);
  {
    console screen(out.write);
    screen.set_prompt("Frequency: 7");
    screen.print("CW\n");
    screen.set_prompt("");
    screen.print_last("Program exit\n", steady_clock::now() + std::chrono::seconds(5));
  }
  close(out.write);
  out.write = -1;
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out.read, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "CW\nProgram exit\n");
}

}  // namespace
