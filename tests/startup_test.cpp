// Start-up of the real k2term: its arguments, what it prints, how it opens and sets up the
// serial line, the commands it sends first, and how it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "rig.h"
#include "rig_expect.h"

namespace {

using k2rig::expect_exit;
using k2rig::expect_keyboard_restored;
using k2rig::kStartupCommands;

using k2rig::describe;
using k2rig::exit_status;
using k2rig::fd;
using k2rig::in;
using k2rig::k2term_process;
using k2rig::process_options;
using k2rig::serial_line;
using input = process_options::input;

// What the controller asks of the radio when it starts: auto-info, extended K2 mode, power,
// and the state it shows (filter, band, mode...). The radio's answers fill the display.
constexpr std::string_view kExitKeys = "\x1bx";
constexpr std::string_view kOpenFailureStdout =
    "\nProgram Start\nUnable to open the serial port\nexit ...\n";

process_options options(std::string program, std::vector<std::string> args, input from) {
  process_options o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.stdin_from = from;
  return o;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool looks_like_usage(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return contains(lower, "usage") && contains(lower, "k2term");
}

bool one_stderr_line(const std::string& err) {
  return err.starts_with("k2term: ") && err.ends_with('\n') &&
         std::count(err.begin(), err.end(), '\n') == 1;
}

TEST(K2termArguments, AreCheckedBeforeAnythingElse) {
  serial_line line;
  const std::string dev = line.path();
  struct row {
    std::vector<std::string> args;
    int code;
    bool usage_on_stdout;      // otherwise on stderr, with nothing at all on stdout
    std::string exact_stdout;  // when not empty
  };
  const row rows[] = {
      {{"--help"}, 0, true, ""},
      {{"--version"}, 0, false, std::string("k2term ") + K2TERM_EXPECTED_VERSION + "\n"},
      {{"--bogus"}, 2, false, ""},
      {{"-x"}, 2, false, ""},
      {{"-"}, 2, false, ""},
      {{"-x", dev}, 2, false, ""},
      {{dev, dev}, 2, false, ""},
      {{"--help", dev}, 2, false, ""},
  };
  for (const row& r : rows) {
    std::string name;
    for (const auto& a : r.args) name += "'" + a + "' ";
    SCOPED_TRACE("k2term " + name);
    // Keys come from /dev/null, so a program that wrongly goes on to run ends by itself.
    k2term_process p(options("", r.args, input::null));
    expect_exit(p, r.code);
    const std::string out = p.stdout_text();
    const std::string err = p.stderr_text();
    if (!r.exact_stdout.empty()) {
      EXPECT_EQ(out, r.exact_stdout);
      EXPECT_EQ(err, "");
    } else if (r.usage_on_stdout) {
      EXPECT_TRUE(looks_like_usage(out)) << out;
      EXPECT_TRUE(contains(out, "ESC") || contains(out, "Esc")) << "no key table:\n" << out;
      EXPECT_FALSE(contains(out, "Program Start"));
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "");
      EXPECT_TRUE(looks_like_usage(err)) << err;
    }
    EXPECT_EQ(line.read_available(), "") << "the device was used";
  }
}

// One ordinary session, start to ESC x: what is printed, how the line and the keyboard are set
// up, and that the start-up commands are the first bytes, exact, with nothing after them.
TEST(K2termStartup, SetsUpLineAndKeyboardThenSendsTheStartupCommandsFirst) {
  serial_line line;
  k2term_process k2({line.path()});

  EXPECT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands);
  ASSERT_TRUE(k2.wait_for_line("Port initialized", in())) << k2.stdout_text() << k2.stderr_text();

  const termios t = line.settings();
  EXPECT_EQ(cfgetospeed(&t), B4800);
  EXPECT_TRUE(cfgetispeed(&t) == B4800 || cfgetispeed(&t) == B0) << cfgetispeed(&t);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  for (tcflag_t on : std::initializer_list<tcflag_t>{CSTOPB, CREAD, CLOCAL})
    EXPECT_TRUE(t.c_cflag & on) << std::oct << on;
  for (tcflag_t off : std::initializer_list<tcflag_t>{PARENB, CRTSCTS, HUPCL})
    EXPECT_FALSE(t.c_cflag & off) << std::oct << off;
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  // The line is the program's alone: exclusive mode, and a lock no one else can take. (Root
  // passes TIOCEXCL, so the open may succeed here; the lock still must not.)
  EXPECT_TRUE(line.exclusive());
  fd other(::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (other) {
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
  } else {
    EXPECT_EQ(errno, EBUSY);
  }
  other.reset();

  // Key mode: canonical input, echo and output flow control (Ctrl-S) off, one key at a time,
  // and nothing else changed.
  ASSERT_TRUE(k2.wait_for_key_mode(in()));
  termios want = k2.keyboard_settings_at_start();
  want.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  want.c_iflag &= ~static_cast<tcflag_t>(IXON);
  want.c_cc[VMIN] = 1;
  want.c_cc[VTIME] = 0;
  EXPECT_TRUE(k2rig::same_settings(k2.keyboard_settings(), want))
      << "got:  " << describe(k2.keyboard_settings()) << "\nwant: " << describe(want);

  // "s" asks for the S meter with exactly "BG;": the second request's bytes follow the first's
  // directly, so nothing (no terminator, nothing left over from start-up) came between.
  k2.send_keys("s");
  k2.send_keys("s");
  EXPECT_EQ(line.read_exact(6, in()), "BG;BG;");

  k2.send_keys(kExitKeys);
  expect_exit(k2, 0);
  expect_keyboard_restored(k2);
  EXPECT_EQ(k2.lines(),
            (std::vector<std::string>{"", "Program Start", "Port initialized", "Program exit"}));
  EXPECT_EQ(k2.stderr_text(), "");
}

// Whatever the radio said before the program opened the line is stale and must be dropped: an
// "MD3;" left from then would print "CW" ahead of the first real reply.
TEST(K2termStartup, DropsWhatTheRadioSentBeforeThePortWasOpened) {
  serial_line line;
  line.write("MD3;");
  ASSERT_TRUE(line.wait_queued_for_controller(4, in()));

  k2term_process k2({line.path()});
  ASSERT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands);
  line.write("FW05001;");
  const auto filter = k2.wait_for_line("500 Hz filter", in());
  ASSERT_TRUE(filter) << k2.stdout_text();
  const auto lines = k2.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CW"), 0) << k2.stdout_text();

  // The same reply sent now is answered, so the above could have seen one.
  line.write("MD3;");
  EXPECT_TRUE(k2.wait_for_line("CW", in(), *filter)) << k2.stdout_text();
}

TEST(K2termStartup, ReportsWhyTheLineCannotBeOpenedAndTouchesNothing) {
  serial_line line;
  const termios untouched = line.settings();
  fd holder;  // another program using the line

  struct row {
    std::string what;
    std::string device;
    std::vector<std::string> cause;  // all in the one stderr line
    bool hold_lock;
  };
  std::vector<row> rows = {
      {"missing device", line.path() + "-no-such-device", {"No such file or directory"}, false},
      {"device in use", line.path(), {"is in use by another program"}, true},
  };
  // Root opens anything, so only an ordinary user can be refused. A terminal device it may
  // not open, as a serial port of the dialout group is to someone outside it.
  serial_line forbidden;
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(forbidden.path().c_str(), 0), 0);
    rows.push_back({"no permission", forbidden.path(), {"Permission denied", "mode 0000"}, false});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.hold_lock) {
      holder.reset(::open(r.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
      ASSERT_TRUE(holder);
      ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    }
    k2term_process k2(options("", {r.device}, input::keyboard));
    expect_exit(k2, 255);
    EXPECT_EQ(k2.stdout_text(), kOpenFailureStdout);
    EXPECT_TRUE(one_stderr_line(k2.stderr_text())) << k2.stderr_text();
    for (const auto& c : r.cause) EXPECT_TRUE(contains(k2.stderr_text(), c)) << k2.stderr_text();
    expect_keyboard_restored(k2);  // never touched
    holder.reset();
  }
  EXPECT_EQ(line.read_available(), "");
  EXPECT_TRUE(k2rig::same_settings(line.settings(), untouched)) << describe(line.settings());
}

// With no argument the built-in port is used; this build of the program has it in the build
// tree, where the test points it at a rig pty or leaves it missing.
TEST(K2termStartup, WithoutAnArgumentUsesTheBuiltInPort) {
  const std::string port = K2TERM_FIXED_PORT;
  ::unlink(port.c_str());
  {
    serial_line line;
    line.link_as(port);
    k2term_process k2(options(K2TERM_FIXED_PORT_BINARY, {}, input::keyboard));
    EXPECT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands);
    ASSERT_TRUE(k2.wait_for_key_mode(in())) << k2.stdout_text() << k2.stderr_text();
    k2.send_keys(kExitKeys);
    expect_exit(k2, 0);
  }
  ASSERT_EQ(::unlink(port.c_str()), 0);
  k2term_process k2(options(K2TERM_FIXED_PORT_BINARY, {}, input::null));
  expect_exit(k2, 255);
  EXPECT_EQ(k2.stdout_text(), kOpenFailureStdout);
  EXPECT_TRUE(contains(k2.stderr_text(), "No such file or directory")) << k2.stderr_text();
}

// The program's threads are, in order, the signal watcher, the receive thread and the keyboard
// thread (the console starts a writer of its own only once standard output falls behind). A
// receive or keyboard thread that cannot be made is reported and ends the program with status
// 1, the keyboard as it was; without a watcher the program says what that costs and runs on.
TEST(K2termStartup, ReportsAThreadThatCannotBeCreated) {
#ifdef K2TEST_NO_PRELOAD
  GTEST_SKIP() << "pthread_create cannot be interposed under a sanitizer";
#endif
  struct row {
    int nth;
    std::string line;
  };
  const row rows[] = {
      {2, "thr_k2 thread create FAILED = 11"},
      {3, "thr_user thread create FAILED = 11"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    serial_line line;
    process_options o = options("", {line.path()}, input::keyboard);
    o.env = {std::string("LD_PRELOAD=") + K2TEST_FAIL_THREAD_LIB,
             "K2TEST_FAIL_THREAD=" + std::to_string(r.nth)};
    k2term_process k2(o);
    expect_exit(k2, 1);
    const auto lines = k2.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), r.line), lines.end()) << k2.stdout_text();
    expect_keyboard_restored(k2);
  }
  serial_line line;
  process_options o = options("", {line.path()}, input::keyboard);
  o.env = {std::string("LD_PRELOAD=") + K2TEST_FAIL_THREAD_LIB, "K2TEST_FAIL_THREAD=1"};
  k2term_process k2(o);
  EXPECT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands);
  ASSERT_TRUE(k2.wait_for_key_mode(in())) << k2.stdout_text() << k2.stderr_text();
  line.write("MD3;");
  EXPECT_TRUE(k2.wait_for_line("CW", in())) << k2.stdout_text();
  k2.send_keys(kExitKeys);
  expect_exit(k2, 0);
  EXPECT_EQ(k2.lines().back(), "Program exit");
  EXPECT_TRUE(contains(k2.stderr_text(), "cannot watch signals")) << k2.stderr_text();
}

// A line that opens but will not take the radio's settings is not ready: the program says so,
// sends it nothing, and tries again as it does for a line that went away. Once the settings
// take, the line is set up and greeted as at any start.
TEST(K2termStartup, ALineThatCannotBeSetUpIsToldAndTriedAgain) {
#ifdef K2TEST_NO_PRELOAD
  GTEST_SKIP() << "tcsetattr cannot be interposed under a sanitizer";
#endif
  serial_line line;
  process_options o = options("", {line.path()}, input::keyboard);
  o.env = {std::string("LD_PRELOAD=") + K2TEST_FAIL_LINE_SETUP_LIB, "K2TEST_FAIL_LINE_SETUP=1"};
  k2term_process k2(o);
  const auto not_ready = k2.wait_for_line("Serial port not set up", in());
  ASSERT_TRUE(not_ready) << k2.stdout_text() << k2.stderr_text();
  EXPECT_EQ(k2.lines()[*not_ready - 1], "Program Start");
  EXPECT_TRUE(k2.wait_for_stderr("cannot set " + line.path() + " to 4800 baud", in()))
      << k2.stderr_text();
  ASSERT_TRUE(k2.wait_for_line("Port initialized", in(), *not_ready)) << k2.stdout_text();
  // The greeting is the first thing on the line: nothing went to it before it was set up.
  EXPECT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands);
  ASSERT_TRUE(k2.wait_for_key_mode(in()));
  k2.send_keys(kExitKeys);
  expect_exit(k2, 0);
  const auto lines = k2.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Serial port lost"), 0) << k2.stdout_text();
}

// --trace keeps every byte both ways, stamped, for an operator whose radio does not answer; a
// trace that cannot be written ends the program at once, before the radio hears anything.
TEST(K2termTrace, RecordsEveryByteToAndFromTheRadio) {
  serial_line line;
  const std::string trace = "/tmp/k2term-trace-" + std::to_string(::getpid());
  ::unlink(trace.c_str());
  {
    k2term_process k2(options("", {"--trace=" + trace, line.path()}, input::keyboard));
    EXPECT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands);
    ASSERT_TRUE(k2.wait_for_key_mode(in())) << k2.stdout_text() << k2.stderr_text();
    k2.send_keys("s");
    EXPECT_EQ(line.read_exact(3, in()), "BG;");
    line.write("BG07;");
    ASSERT_TRUE(k2.wait_for_line("S meter = 7", in())) << k2.stdout_text();
    k2.send_keys(kExitKeys);
    expect_exit(k2, 0);
  }
  std::ifstream file(trace);
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  ::unlink(trace.c_str());
  for (const char* record : {"Z to radio AI2;\n", "Z to radio K22;\n", "Z to radio KS;\n",
                             "Z to radio BG;\n", "Z from radio BG07;\n"}) {
    EXPECT_TRUE(contains(text, record)) << record << " is not in:\n" << text;
  }

  k2term_process k2(options("", {"--trace=/nonexistent-dir/trace", line.path()}, input::null));
  expect_exit(k2, 4);
  EXPECT_EQ(k2.stdout_text(), "");
  EXPECT_EQ(k2.stderr_text(),
            "k2term: cannot write the trace /nonexistent-dir/trace: No such file or directory\n");
  EXPECT_EQ(line.read_available(), "");
}

// Against the simulated radio: its replies to the start-up commands reach the display.
TEST(K2termStartup, TalksToTheSimulatedRadio) {
#ifndef K2SIM_BINARY
  GTEST_SKIP() << "k2sim is not part of this build";
#else
  k2term_process sim(options(K2SIM_BINARY, {"--fast"}, input::keyboard));
  const auto first = sim.wait_for_line_matching([](const std::string&) { return true; }, in());
  ASSERT_TRUE(first) << sim.stderr_text();
  const std::string device = sim.lines().front();
  ASSERT_TRUE(device.starts_with("/")) << device;

  k2term_process k2({device});
  EXPECT_TRUE(k2.wait_for_line("Port initialized", in())) << k2.stdout_text();
  EXPECT_TRUE(k2.wait_for_line_matching(
      [](const std::string& l) { return l.ends_with(" Hz filter"); }, in()))
      << k2.stdout_text() << k2.stderr_text();
  ASSERT_TRUE(k2.wait_for_key_mode(in()));
  k2.send_keys(kExitKeys);
  expect_exit(k2, 0);
#endif
}

}  // namespace
