// The ways a signal or a hang-up ends the program: every ending signal gives the terminal back
// and then ends it as that signal would, a departed output reader too; a signal ignored when
// the program started stays ignored; a hang-up always ends it the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "hardening.h"
#include "rig.h"
#include "rig_expect.h"

namespace {

using k2rig::expect_exit;
using k2rig::expect_keyboard_restored;
using k2rig::kQuitKeys;
using k2rig::start_session;

using k2rig::describe;
using k2rig::exit_status;
using k2rig::in;
using k2rig::k2term_process;
using k2rig::process_options;
using k2rig::serial_line;

using k2rig::kSentinelCommand;
using k2rig::kSentinelKey;

void expect_killed_by(k2term_process& k2, int sig) {
  const exit_status s = k2.wait_exit(in());
  EXPECT_TRUE(s.signaled && s.signal == sig)
      << "expected death by SIG" << k2rig::signal_name(sig) << ", " << describe(s) << "\nstdout:\n"
      << k2.stdout_text() << "stderr:\n"
      << k2.stderr_text();
}

// ---- Every ending signal -------------------------------------------------------------------

class AnyEndingSignal : public testing::TestWithParam<int> {};

// `k2term | tee log` with tee killed, a timer, a CPU limit, a job manager's SIGUSR1: whatever
// the signal, the keyboard has its settings back and the parent sees the very signal. It
// comes once a key has been taken, so the keyboard thread is at work when it lands.
TEST_P(AnyEndingSignal, RestoresTheKeyboardThenDiesByIt) {
  const int sig = GetParam();
  serial_line line;
  k2term_process k2({line.path()});
  start_session(line, k2);
  k2.send_keys(kSentinelKey);
  ASSERT_EQ(line.read_exact(kSentinelCommand.size(), in()), kSentinelCommand);
  k2.kill(sig);
  expect_killed_by(k2, sig);
  expect_keyboard_restored(k2);
}

INSTANTIATE_TEST_SUITE_P(Signals, AnyEndingSignal, testing::ValuesIn(k2rig::ending_signals()),
                         [](const testing::TestParamInfo<int>& info) {
                           return k2rig::signal_name(info.param);
                         });

// ---- Crashes --------------------------------------------------------------------------------

class CrashSignal : public testing::TestWithParam<int> {};

// A crash belongs to the thread that caused it and cannot wait for the watcher: a handler gives
// the keyboard its settings back and the device its exclusive hold, then the signal goes on,
// so the parent sees the very signal (and a core is written where that is enabled). Under a
// sanitizer the signal goes on to the sanitizer's own report, which ends the process its way.
TEST_P(CrashSignal, RestoresTheKeyboardAndTheDeviceThenDiesByIt) {
#ifdef K2TEST_NO_CRASH_HANDLER
  GTEST_SKIP() << "ThreadSanitizer takes the crash signals for its own report";
#endif
  const int sig = GetParam();
  serial_line line;
  k2term_process k2({line.path()});
  start_session(line, k2);
  ASSERT_TRUE(line.exclusive());
  k2.kill(sig);
#ifdef K2TEST_SANITIZED
  const exit_status s = k2.wait_exit(in());
  EXPECT_TRUE(s.signaled || s.exited) << describe(s);
#else
  expect_killed_by(k2, sig);
#endif
  expect_keyboard_restored(k2);
  EXPECT_FALSE(line.exclusive()) << "the next program could not open the device";
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashSignal,
                         testing::Values(SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP),
                         [](const testing::TestParamInfo<int>& info) {
                           return k2rig::signal_name(info.param);
                         });

// A thread that overflows its stack crashes where no handler can run on that stack: the handler
// runs on the thread's alternate stack, gives the keyboard and the device back, and the program
// dies by the fault as any other crash.
TEST(CrashSignal, AStackOverflowGivesTheKeyboardAndTheDeviceBack) {
#ifdef K2TEST_NO_PRELOAD
  GTEST_SKIP() << "read cannot be interposed under a sanitizer";
#else
  serial_line line;
  process_options o;
  o.args = {line.path()};
  o.env = {std::string("LD_PRELOAD=") + K2TEST_OVERFLOW_STACK_LIB, "K2TEST_OVERFLOW_STACK=1"};
  k2term_process k2(o);
  start_session(line, k2);
  ASSERT_TRUE(line.exclusive());
  k2.send_keys("\x01");  // Ctrl-A: the preloaded read overflows the keyboard thread's stack
  expect_killed_by(k2, SIGSEGV);
  expect_keyboard_restored(k2);
  EXPECT_FALSE(line.exclusive()) << "the next program could not open the device";
#endif
}

// `k2term DEV | head -1`: once the reader has gone, the next status line cannot be written,
// and that ends the program in the same orderly way, as SIGPIPE ends any other.
TEST(K2termOutputReaderGone, EndsByPipeWithTheKeyboardRestored) {
  serial_line line;
  k2term_process k2({line.path()});
  start_session(line, k2);
  ASSERT_TRUE(k2.wait_for_line("Port initialized", in())) << k2.stdout_text();
  k2.close_output();
  line.write("MD3;");  // prints "CW", with no one to read it
  expect_killed_by(k2, SIGPIPE);
  expect_keyboard_restored(k2);
}

// The reader has gone and nothing has been printed since, so only the way out's own last line
// finds it gone: the quit and the end of input still end the program at once, and the device
// is free for the next one. (A way out that called the way out again on the same thread would
// never end, and keep the device.)
TEST(K2termOutputReaderGone, AWayOutThatFindsItGoneStillEnds) {
  const struct {
    const char* name;
    bool end_of_input;
  } cases[] = {{"ESC x", false}, {"the end of input", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serial_line line;
    process_options o;
    o.args = {line.path()};
    if (c.end_of_input) {
      o.stdin_from = process_options::input::file;
      o.stdin_file = "/dev/null";
    }
    k2term_process k2(o);
    ASSERT_EQ(line.read_exact(k2rig::kStartupCommands.size(), in()), k2rig::kStartupCommands);
    if (c.end_of_input) {
      // Input that ends at once: the end may come before the reader has gone, and then the
      // line goes out whole; either way the program ends.
      k2.close_output();
    } else {
      ASSERT_TRUE(k2.wait_for_key_mode(in()));
      ASSERT_TRUE(k2.wait_for_line("Port initialized", in())) << k2.stdout_text();
      k2.close_output();
      k2.send_keys(kQuitKeys);
    }
    const bool ended = k2.wait_ended(in(std::chrono::seconds(3)));
    EXPECT_TRUE(ended) << "still running after its way out found the reader gone";
    if (!ended) k2.kill(SIGKILL);
    const exit_status s = k2.wait_exit(in());
    EXPECT_TRUE((s.exited && s.code == 0) || (s.signaled && s.signal == SIGPIPE)) << describe(s);
    EXPECT_FALSE(line.exclusive()) << "the device is still held";
    if (!c.end_of_input) expect_keyboard_restored(k2);
  }
}

// ---- Signals ignored at the start ----------------------------------------------------------

struct ignored_case {
  const char* name;
  std::vector<int> ignored;
  std::string keys;  // typed on the keyboard as well as sent with kill
};

// Under nohup, or as a non-interactive shell's background job, these signals are ignored when
// the program starts, and must go on being ignored as they would be by any program.
TEST(K2termIgnoredSignals, StayIgnored) {
  const ignored_case cases[] = {
      {"nohup", {SIGHUP}, ""},
      {"background job", {SIGINT, SIGQUIT}, "\x03\x1c"},
  };
  for (const ignored_case& c : cases) {
    SCOPED_TRACE(c.name);
    serial_line line;
    process_options o;
    o.args = {line.path()};
    o.ignored_signals = c.ignored;
    k2term_process k2(o);
    start_session(line, k2);
    for (int sig : c.ignored) k2.kill(sig);
    if (!c.keys.empty()) k2.send_keys(c.keys);
    // Still running and taking keys after the signals: its request comes out, then quit works.
    k2.send_keys(kSentinelKey);
    EXPECT_EQ(line.read_exact(kSentinelCommand.size(), in()), kSentinelCommand);
    k2.send_keys(kQuitKeys);
    expect_exit(k2, 0);
    EXPECT_EQ(k2rig::last_line(k2), "Program exit");
    expect_keyboard_restored(k2);
  }
}

// ---- A hang-up -----------------------------------------------------------------------------

// The terminal going away gives the program both an end of input and a SIGHUP; it must end the
// same way every time, killed by SIGHUP as the shell's other jobs are.
TEST(K2termHangUp, AlwaysEndsBySighup) {
  std::vector<std::string> endings;
  int by_sighup = 0;
  for (int round = 0; round < 20; ++round) {
    serial_line line;
    k2term_process k2({line.path()});
    start_session(line, k2);
    k2.hang_up_keyboard();
    const exit_status s = k2.wait_exit(in());
    endings.push_back(describe(s));
    if (s.signaled && s.signal == SIGHUP) ++by_sighup;
  }
  std::string all;
  for (const auto& e : endings) all += e + "\n";
  EXPECT_EQ(by_sighup, 20) << all;
}

// With SIGHUP ignored (nohup), the hang-up is only the end of input: an orderly quit.
TEST(K2termHangUp, IsEndOfInputWhenSighupWasIgnored) {
  serial_line line;
  process_options o;
  o.args = {line.path()};
  o.ignored_signals = {SIGHUP};
  k2term_process k2(o);
  start_session(line, k2);
  k2.hang_up_keyboard();
  expect_exit(k2, 0);
  EXPECT_EQ(k2rig::last_line(k2), "Program exit");
}

}  // namespace
