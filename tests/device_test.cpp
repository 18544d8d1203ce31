// The device the program is given: only a terminal is ever used as the radio's line, at the
// start and on every reopen; the next program can always open it, however this one ended;
// and closed standard descriptors never let the device take their place.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "hardening.h"
#include "rig.h"
#include "rig_expect.h"
#include "text_file.h"

namespace {

using k2rig::file_text;

using k2rig::expect_exit;
using k2rig::expect_keyboard_restored;
using k2rig::kOpenFailureStdout;
using k2rig::kQuitKeys;
using k2rig::kStartupCommands;

using k2rig::describe;
using k2rig::exit_status;
using k2rig::fd;
using k2rig::in;
using k2rig::k2term_process;
using k2rig::process_options;
using k2rig::scratch_dir;
using k2rig::serial_line;
using input = process_options::input;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A regular file as an operator's notes would be: text well past the start-up commands'
// length, last written long ago, so any write shows in its bytes and in its time.
struct notes_file {
  std::string path;
  std::string text;
  timespec mtime{};

  explicit notes_file(std::string p) : path(std::move(p)) {
    for (int i = 0; i < 8; ++i) text += "14060 kHz: QSO with a station on the other coast\n";
    std::ofstream(path, std::ios::binary) << text;
    const timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), long_ago, 0);
    struct stat st {};
    ::stat(path.c_str(), &st);
    mtime = st.st_mtim;
  }
  void expect_untouched() const {
    EXPECT_EQ(file_text(path), text) << path << " was written";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec)
        << path << " was written (its time changed)";
  }
};

// ---- Only a terminal is the radio's line ---------------------------------------------------

// A mistyped path must never be taken for the radio: each of these is refused as a device that
// cannot be opened is, with the cause named, and nothing is written to it.
TEST(K2termRefusesANonTerminal, AtTheStartWithTheCauseAndWritesNothing) {
  scratch_dir dir;
  notes_file notes(dir.file("notes.txt"));
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader on the FIFO, so a write to it would succeed and be seen here.
  fd fifo_reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fifo_reader);

  for (const std::string& device : {notes.path, std::string("/dev/null"), fifo, dir.path()}) {
    SCOPED_TRACE(device);
    // Keys from /dev/null: a program that wrongly takes the device ends by itself.
    process_options o;
    o.args = {device};
    o.stdin_from = input::null;
    k2term_process k2(o);
    expect_exit(k2, 255);
    EXPECT_EQ(k2.stdout_text(), kOpenFailureStdout);
    EXPECT_TRUE(contains(k2.stderr_text(), device + " is not a serial device")) << k2.stderr_text();
  }
  notes.expect_untouched();
  char buf[256];
  const ssize_t n = ::read(fifo_reader.get(), buf, sizeof buf);
  EXPECT_LE(n, 0) << "the FIFO got: "
                  << std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
}

// The terminal the program runs in, under any name, is no line to the radio: set to 4800 baud
// raw it would take the operator's keyboard and screen. It is refused before it is touched.
// (The machine's console and virtual consoles are refused by their device numbers as well;
// the unit tests show that without risking the machine's console.)
TEST(K2termRefusesANonTerminal, TheTerminalItRunsInUnderAnyName) {
  scratch_dir dir;
  const std::string link = dir.file("radio");
  ASSERT_EQ(::symlink("/dev/tty", link.c_str()), 0);
  struct row {
    std::string device;
    std::string said;
  };
  for (const row& r : std::vector<row>{
           {"/dev/tty", "/dev/tty is the terminal k2term runs in, not the radio's line ("},
           {link, link + " is the terminal k2term runs in, not the radio's line ("},
           {"/proc/self/fd/0",
            "/proc/self/fd/0 is the terminal k2term runs in, not the radio's line ("}}) {
    SCOPED_TRACE(r.device);
    process_options o;
    o.args = {r.device};
    k2term_process k2(o);
    expect_exit(k2, 255);
    EXPECT_EQ(k2.stdout_text(), kOpenFailureStdout);
    EXPECT_TRUE(contains(k2.stderr_text(), "k2term: " + r.said)) << k2.stderr_text();
    expect_keyboard_restored(k2);
  }
}

// ---- What the operator is told -------------------------------------------------------

// A device that is not there: the message names the serial devices that are, not the one the
// operator just typed.
TEST(K2termOpenFailure, AMissingDeviceIsToldWithTheSerialDevicesThatAreThere) {
  scratch_dir dir;
  const std::string missing = dir.file("ttyUSB0");
  process_options o;
  o.args = {missing};
  o.stdin_from = input::null;
  k2term_process k2(o);
  expect_exit(k2, 255);
  EXPECT_EQ(k2.stdout_text(), kOpenFailureStdout);
  std::vector<std::string> there;
  for (const char* pattern : {"ttyUSB", "ttyACM"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
      if (e.path().filename().string().starts_with(pattern)) there.push_back(e.path().string());
    }
  }
  std::error_code ec;
  const bool by_id = std::filesystem::exists("/dev/serial/by-id", ec);
  const std::string hint =
      there.empty() && !by_id
          ? "(there is no /dev/ttyUSB*, /dev/ttyACM* or /dev/serial/by-id/*: is the radio's "
            "cable plugged in?)"
          : "(serial devices here: ";
  EXPECT_TRUE(contains(k2.stderr_text(),
                       "k2term: cannot open " + missing + ": No such file or directory " + hint))
      << k2.stderr_text();
  EXPECT_FALSE(contains(k2.stderr_text(), "k2term /dev/ttyUSB0")) << k2.stderr_text();
}

// A device the user may not open: its owner, group and mode, and the dialout advice only where
// joining the group would let the user in. Root opens anything, so the program runs as an
// ordinary user; as one, the test can only take the permissions off its own device.
TEST(K2termOpenFailure, PermissionDeniedSaysWhoOwnsTheDeviceAndAdvisesOnlyWhereItHelps) {
  const auto user = k2rig::unprivileged_user();
  scratch_dir dir;
  struct row {
    std::string what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string advice;  // what follows "Permission denied ("
  };
  std::vector<row> rows;
  const auto name_of_user = [](uid_t id) {
    const passwd* p = ::getpwuid(id);
    return p ? std::string(p->pw_name) : std::to_string(id);
  };
  const auto name_of_group = [](gid_t id) {
    const group* g = ::getgrgid(id);
    return g ? std::string(g->gr_name) : std::to_string(id);
  };
  if (user) {
    const std::string who = name_of_user(user->uid);
    rows.push_back(
        {"root's alone", 0, 0, 0600, "owner root, group root, mode 0600: only root may open it)"});
    if (const group* dialout = ::getgrnam("dialout")) {
      bool member = false;
      for (char** m = dialout->gr_mem; *m != nullptr; ++m) member = member || who == *m;
      if (!member && dialout->gr_gid != user->gid) {
        rows.push_back({"the dialout group's", 0, dialout->gr_gid, 0660,
                        "owner root, group dialout, mode 0660: add your user to the dialout "
                        "group (sudo adduser " +
                            who + " dialout), then log in again)"});
      }
    }
  } else {
    serial_line probe;
    struct stat st {};
    ASSERT_EQ(::stat(probe.path().c_str(), &st), 0);
    rows.push_back({"no one's", st.st_uid, st.st_gid, 0000,
                    "owner " + name_of_user(st.st_uid) + ", group " + name_of_group(st.st_gid) +
                        ", mode 0000: only root may open it)"});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    serial_line line;
    if (user) {
      ASSERT_EQ(::chown(line.path().c_str(), r.owner, r.group), 0);
    }
    ASSERT_EQ(::chmod(line.path().c_str(), r.mode), 0);
    process_options o;
    o.program = k2rig::reachable_by(user, K2TERM_BINARY, dir);
    o.args = {line.path()};
    o.run_as = user;
    o.stdin_from = input::null;
    k2term_process k2(o);
    expect_exit(k2, 255);
    EXPECT_EQ(k2.stdout_text(), kOpenFailureStdout);
    EXPECT_EQ(k2.stderr_text(),
              "k2term: cannot open " + line.path() + ": Permission denied (" + r.advice + "\n");
  }
}

// The adapter's name comes back pointing at a regular file: the program goes on waiting for
// the radio and never writes the file, then takes the real line when it is back.
TEST(K2termRefusesANonTerminal, OnEveryReopenAndKeepsWaitingForTheRadio) {
  scratch_dir dir;
  const std::string link = dir.file("k2");
  auto line = std::make_unique<serial_line>();
  line->link_as(link);
  k2term_process k2({link});
  k2rig::start_session(*line, k2);

  notes_file notes(dir.file("notes.txt"));
  {
    // The name is repointed at the file first, as a udev rule gone wrong would, so that no
    // look ever finds the old pty's name, which another test's new pty may have taken.
    const std::string tmp = link + ".new";
    ASSERT_EQ(::symlink(notes.path.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(::rename(tmp.c_str(), link.c_str()), 0);
  }
  line->hang_up();
  const auto lost = k2.wait_for_line("Serial port lost", in());
  ASSERT_TRUE(lost) << k2.stdout_text();
  // The program looks again about once a second. Each look that opens the file is an event
  // here; a program that only looks at the name gives none, and then three seconds (three
  // looks) bound the wait.
  fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), notes.path.c_str(), IN_OPEN), 0);
  int opens = 0;
  const auto until = in(std::chrono::milliseconds(3500));
  while (opens < 3 && k2rig::clock::now() < until) {
    pollfd p{watch.get(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - k2rig::clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) continue;
    char buf[4096];
    for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        if (e->mask & IN_OPEN) ++opens;
        at += sizeof(inotify_event) + e->len;
      }
    }
  }
  notes.expect_untouched();
  const auto after_loss = k2.lines();
  EXPECT_EQ(std::count(after_loss.begin() + static_cast<std::ptrdiff_t>(*lost), after_loss.end(),
                       "Port initialized"),
            0)
      << k2.stdout_text();

  line = std::make_unique<serial_line>();
  line->link_as(link);
  EXPECT_TRUE(k2.wait_for_line("Port initialized", in(), *lost)) << k2.stdout_text();
  EXPECT_EQ(line->read_exact(k2rig::kQuietGreeting.size(), in()), k2rig::kQuietGreeting);
  k2.send_keys(kQuitKeys);
  expect_exit(k2, 0);
  notes.expect_untouched();
}

// ---- The next run can open the device ------------------------------------------------------

// How a run ends. Each must leave the device open to the same user's next program: exclusive
// mode is the device's, not the descriptor's, and outlives the program while anyone else (here
// the radio's end, which the test keeps) has the line open.
struct way_out {
  std::string name;
  enum { quit, end_of_input, signal, keyboard_hang_up, thread_failure } how;
  int sig = 0;
};

void PrintTo(const way_out& w, std::ostream* os) {
  *os << w.name;
}

std::vector<way_out> ways_out() {
  std::vector<way_out> all = {{"Quit", way_out::quit},
                              {"EndOfInput", way_out::end_of_input},
                              {"HangUp", way_out::keyboard_hang_up},
                              {"ThreadFailure", way_out::thread_failure}};
  for (int sig : k2rig::ending_signals())
    all.push_back({"Signal" + k2rig::signal_name(sig), way_out::signal, sig});
  return all;
}

class NextRun : public testing::TestWithParam<way_out> {};

TEST_P(NextRun, OpensTheDeviceHoweverTheLastRunEnded) {
  const way_out& w = GetParam();
#ifdef K2TEST_NO_PRELOAD
  if (w.how == way_out::thread_failure)
    GTEST_SKIP() << "pthread_create cannot be interposed under a sanitizer";
#endif
  const auto user = k2rig::unprivileged_user();
  serial_line line;
  k2rig::give_to(line, user);

  scratch_dir dir;
  process_options o;
  o.program = k2rig::reachable_by(user, K2TERM_BINARY, dir);
  o.args = {line.path()};
  o.run_as = user;
  if (w.how == way_out::end_of_input) {
    o.stdin_from = input::file;
    o.stdin_file = dir.file("no-keys");
    std::ofstream(o.stdin_file).flush();
  }
  if (w.how == way_out::thread_failure) {
    // The keyboard thread, the last one: by then the line is open and set up.
    o.env = {"LD_PRELOAD=" + k2rig::reachable_by(user, K2TEST_FAIL_THREAD_LIB, dir),
             "K2TEST_FAIL_THREAD=3"};
  }
  {
    k2term_process first(o);
    ASSERT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands)
        << first.stdout_text() << first.stderr_text();
    if (w.how == way_out::quit || w.how == way_out::signal || w.how == way_out::keyboard_hang_up) {
      ASSERT_TRUE(first.wait_for_key_mode(in())) << first.stdout_text() << first.stderr_text();
    }
    switch (w.how) {
      case way_out::quit:
        first.send_keys(kQuitKeys);
        break;
      case way_out::signal:
        first.kill(w.sig);
        break;
      case way_out::keyboard_hang_up:
        first.hang_up_keyboard();
        break;
      case way_out::end_of_input:
      case way_out::thread_failure:
        break;
    }
    const exit_status s = first.wait_exit(in());
    ASSERT_FALSE(s.timed_out()) << first.stdout_text() << first.stderr_text();
  }
  EXPECT_FALSE(line.exclusive()) << "the ended run left the device in exclusive mode";

  // The same user's next run gets the radio; its keys come from /dev/null, so it ends there.
  process_options next = o;
  next.stdin_from = input::null;
  next.env.clear();
  k2term_process second(next);
  EXPECT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands);
  expect_exit(second, 0);
  EXPECT_EQ(second.stderr_text(), "");
  EXPECT_FALSE(line.exclusive()) << "the next run left the device in exclusive mode";
}

INSTANTIATE_TEST_SUITE_P(WaysOut, NextRun, testing::ValuesIn(ways_out()),
                         [](const testing::TestParamInfo<way_out>& info) {
                           return info.param.name;
                         });

// ---- Closed standard descriptors -----------------------------------------------------------

// Started with standard input closed, the program must not read the radio's replies as keys:
// a closed input is end of input, and the line keeps the radio's settings.
TEST(K2termClosedStandardInput, IsEndOfInputAndTheRadioLineIsLeftAlone) {
  serial_line line;
  process_options o;
  o.args = {line.path()};
  o.stdin_from = input::closed;
  k2term_process k2(o);
  ASSERT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands)
      << k2.stdout_text() << k2.stderr_text();
  // Read as keys, "FB" would be "B", and the program would send the radio a band change.
  line.write("FB00007040000;");
  expect_exit(k2, 0);
  EXPECT_EQ(k2.lines(),
            (std::vector<std::string>{"", "Program Start", "Port initialized", "Program exit"}));
  EXPECT_EQ(line.read_available(), "") << "sent to the radio after the start-up";
  k2rig::expect_k2_line(line.settings());
}

// Started with standard output or error closed, the next open would get descriptor 1 or 2 and
// the program's text would go to the radio: the device must not be any of 0, 1 and 2.
TEST(K2termClosedStandardOutputOrError, NeverPutsTheDeviceInItsPlace) {
  for (const bool out : {true, false}) {
    SCOPED_TRACE(out ? "standard output closed" : "standard error closed");
    serial_line line;
    process_options o;
    o.args = {line.path()};
    o.close_stdout = out;
    o.close_stderr = !out;
    k2term_process k2(o);
    k2rig::start_session(line, k2);

    auto target = [&](int n) {
      std::error_code ec;
      const auto p = std::filesystem::read_symlink(
          "/proc/" + std::to_string(k2.pid()) + "/fd/" + std::to_string(n), ec);
      return ec ? std::string("(closed)") : p.string();
    };
    bool held = false;
    for (int n = 3; n < 64; ++n) held = held || target(n) == line.path();
    EXPECT_TRUE(held) << "the device is not open above descriptor 2";
    for (int n = 0; n <= 2; ++n) EXPECT_NE(target(n), line.path()) << "descriptor " << n;

    k2.send_keys(kQuitKeys);
    expect_exit(k2, 0);
    if (!out) {
      EXPECT_EQ(k2rig::last_line(k2), "Program exit");
    }
    EXPECT_EQ(line.read_available(), "") << "text went to the radio";
    expect_keyboard_restored(k2);
  }
}

}  // namespace
