// The notices to the service manager, over a real datagram socket bound here and named in
// NOTIFY_SOCKET, as systemd names its own.
#include "service/service_notice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notify_socket.h"
#include "rig.h"

namespace {

using k2rig::in;
using k2rig::notification;
using k2rig::notify_socket;
using k2term::service_notice;
using namespace std::chrono_literals;

// Sets or clears environment variables for one test and puts them back after it.
class scoped_environment {
 public:
  // Undone last first, so a name set twice gets back the value it had before the first set: with X
  // at "a", set to "b" and then "c", the list holds "a", "b", and the reverse walk puts back "b"
  // and then "a".
  ~scoped_environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // An empty optional removes the variable, which is not the same as setting it to an empty
  // string.
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a string before the change below, because the pointer from
    // getenv may no longer hold once the environment is altered.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // In the order of the calls to set(). An empty second part means that the variable did not exist
  // and has to be removed again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Linux keeps one directory per living thread under /proc/self/task, so the number of entries is
// the number of threads.
std::size_t threads_in_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Compares whole lines, not parts of them, and looks at each line of a notice, since one datagram
// may carry several assignments such as READY=1 and a STATUS together.
std::size_t count_lines(const std::vector<notification>& notices, std::string_view line) {
  std::size_t n = 0;
  for (const notification& notice : notices) {
    for (const std::string& l : notice.lines()) n += l == line;
  }
  return n;
}

// A manager listening on a socket of the test's own, with no watchdog unless a test asks.
class ServiceNoticeTest : public ::testing::Test {
 protected:
  ServiceNoticeTest() {
    // The service_notice of a test is made in the test's body, after this constructor, and so
    // finds these variables and not those the test run itself was started with.
    environment.set("NOTIFY_SOCKET", manager.path());
    environment.set("WATCHDOG_USEC", std::nullopt);
    environment.set("WATCHDOG_PID", std::nullopt);
  }

  // Every notice up to the one with `line`, that one included; fails the test without it.
  std::vector<notification> notices_up_to(std::string_view line) {
    std::vector<notification> seen;
    const auto last = manager.next_with(line, in(), &seen);
    EXPECT_TRUE(last) << "no notice with " << line;
    // The match comes back apart from the notices passed over on the way to it, so it is added
    // last, which keeps the order of arrival.
    if (last) seen.push_back(*last);
    return seen;
  }

  // Declared before the environment and so destroyed after it: the variables are put back while
  // the socket they name is still there.
  notify_socket manager;
  scoped_environment environment;
};

TEST(ServiceNoticeAlone, WithoutAManagerNothingRunsAndEveryCallReturns) {
  scoped_environment environment;
  environment.set("NOTIFY_SOCKET", std::nullopt);
  environment.set("WATCHDOG_USEC", "1000000");  // meant for nobody without a manager
  // Counted before the notice exists, so that a thread begun by its constructor would show up as
  // well as one begun by start().
  const std::size_t before = threads_in_this_process();
  service_notice notice;
  EXPECT_EQ(notice.start(), "");
  EXPECT_EQ(threads_in_this_process(), before);
  EXPECT_FALSE(notice.active());
  EXPECT_FALSE(notice.watchdog_interval());
  EXPECT_FALSE(notice.heartbeat_period());
  service_notice::heartbeat loop = notice.watch("radio");
  loop.beat();
  notice.ready();
  notice.status("Radio answering, no clients");
  notice.stopping();
}

TEST_F(ServiceNoticeTest, ReadyGoesOnceFromThisProcess) {
  service_notice notice;
  ASSERT_TRUE(notice.active());
  ASSERT_EQ(notice.start(), "");
  notice.status("Waiting for the radio, no clients");
  notice.ready();
  notice.ready();
  notice.status("Radio answering, no clients");
  // A status known to come last marks the end of what has to be read, so a second READY=1 is ruled
  // out without waiting for silence.
  std::vector<notification> seen = notices_up_to("STATUS=Radio answering, no clients");
  // Once more after the first READY=1 has been received: a repeat here could not be hidden by
  // being joined with the earlier calls.
  notice.ready();
  notice.status("Radio answering, 1 client");
  for (const notification& n : notices_up_to("STATUS=Radio answering, 1 client")) {
    seen.push_back(n);
  }
  EXPECT_EQ(count_lines(seen, "READY=1"), 1U);
  for (const notification& n : seen) EXPECT_EQ(n.sender, ::getpid()) << n.text;
}

TEST_F(ServiceNoticeTest, AStatusEqualToTheLastIsNotSentAgain) {
  service_notice notice;
  ASSERT_EQ(notice.start(), "");
  notice.status("Radio answering, no clients");
  ASSERT_TRUE(manager.next_with("STATUS=Radio answering, no clients", in()));
  notice.status("Radio answering, no clients");
  notice.status("Radio answering, no clients");
  // A different status closes the test: had either repeat been sent, it would be read first and
  // the comparison below would fail.
  notice.status("Radio silent, no clients");
  const auto next = manager.next(in());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "STATUS=Radio silent, no clients");
}

TEST_F(ServiceNoticeTest, TheStatusIsOneLineCutBetweenCharacters) {
  const std::string e_acute = "\xC3\xA9";
  // The limit is 200 bytes, and the accented letter takes two. After 199 letters it would end at
  // byte 201, so it is left out whole and 199 remain; after 198 it ends at exactly 200 and stays,
  // and only the "d" goes. Control characters become one space each, and an empty status is still
  // sent.
  struct {
    std::string given, sent;
  } cases[] = {
      // A newline would make the rest an assignment of its own.
      {"Radio answering\nREADY=1", "Radio answering READY=1"},
      {"tab\there\r\x7F", "tab here  "},
      {std::string(250, 'a'), std::string(200, 'a')},
      {std::string(199, 'b') + e_acute, std::string(199, 'b')},
      {std::string(198, 'c') + e_acute + "d", std::string(198, 'c') + e_acute},
      {"", ""},
  };
  service_notice notice;
  ASSERT_EQ(notice.start(), "");
  for (const auto& c : cases) {
    notice.status(c.given);
    // Each notice is read before the next status is given, which ties the text received to its own
    // case.
    const auto next = manager.next(in());
    ASSERT_TRUE(next) << c.given;
    EXPECT_EQ(next->text, "STATUS=" + c.sent);
  }
}

TEST_F(ServiceNoticeTest, TheWatchdogIsTheUnitsForThisProcessOnly) {
  const std::string mine = std::to_string(::getpid());
  // The period is a quarter of the interval: 30000000 microseconds are 30 s, which gives 7500 ms.
  // For 1 microsecond the quarter would be nothing, so the floor of 1 ms applies. Zero, a negative
  // number and a word all count as no watchdog.
  struct {
    std::optional<std::string> usec, pid;
    std::optional<std::chrono::microseconds> interval;
    std::optional<std::chrono::milliseconds> period;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"30000000", std::nullopt, 30s, 7500ms},
      {"30000000", mine, 30s, 7500ms},
      {"30000000", "1", std::nullopt, std::nullopt},  // another process's watchdog
      {"0", std::nullopt, std::nullopt, std::nullopt},
      {"thirty", std::nullopt, std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt, std::nullopt},
      {"1", std::nullopt, 1us, 1ms},  // beats no faster than once a millisecond
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("WATCHDOG_USEC=" + c.usec.value_or("(unset)") +
                 " WATCHDOG_PID=" + c.pid.value_or("(unset)"));
    // Made anew for each case, so its variables are put back before the next one, and set before
    // the notice is constructed. The notice is not started: both figures are there without it.
    scoped_environment watchdog;
    watchdog.set("WATCHDOG_USEC", c.usec);
    watchdog.set("WATCHDOG_PID", c.pid);
    const service_notice notice;
    EXPECT_EQ(notice.watchdog_interval(), c.interval);
    EXPECT_EQ(notice.heartbeat_period(), c.period);
  }
}

// A loop that beats at the period the notice asks for, until it is told to stop.
class beating_loop {
 public:
  // Needs a notice with a watchdog, since the period is taken without a check. The thread starts
  // in the body, when the members it reads are all set.
  beating_loop(service_notice& notice, std::string_view name)
      : beat_(notice.watch(name)), period_(*notice.heartbeat_period()) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (beating_.load()) beat_.beat();
        // Twice per period: an interval of 1 s asks for a beat every 250 ms, and this loop gives
        // one about every 125 ms.
        std::this_thread::sleep_for(period_ / 2);
      }
    });
  }
  ~beating_loop() {
    // The flag must be set before the join, or the join would never return; the join must come
    // before the members go, as the thread still uses the heartbeat.
    stop_ = true;
    thread_.join();
  }
  // Only the beats stop. The heartbeat object lives on, so the loop counts as stalled and not as
  // ended.
  void pause() { beating_ = false; }
  void resume() { beating_ = true; }

 private:
  service_notice::heartbeat beat_;
  std::chrono::milliseconds period_;
  std::atomic<bool> beating_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A notice without a STATUS line yields an empty text and so is no stall.
bool is_stall(const notification& n) {
  return n.value("STATUS").value_or("").starts_with("Stalled: ");
}

class ServiceWatchdogTest : public ServiceNoticeTest {
 protected:
  // Long enough that a loaded machine under a sanitizer does not miss a beat of a loop
  // that runs.
  ServiceWatchdogTest() { environment.set("WATCHDOG_USEC", "1000000"); }

  // Waits for `n` pings; fails the test on a stall or at the deadline.
  void expect_pings(int n) {
    // The notices passed over are checked along with the ping itself, which could carry a status
    // too. A failed assertion leaves only this helper; the calling test runs on.
    for (int i = 0; i < n; ++i) {
      std::vector<notification> passed;
      const auto ping = manager.next_with("WATCHDOG=1", in(), &passed);
      ASSERT_TRUE(ping) << "ping " << i;
      passed.push_back(*ping);
      for (const notification& p : passed) ASSERT_FALSE(is_stall(p)) << p.text;
    }
  }
};

TEST_F(ServiceWatchdogTest, PingsWhileEveryWatchedLoopBeats) {
  service_notice notice;
  ASSERT_EQ(notice.start(), "");
  beating_loop radio(notice, "radio");
  beating_loop network(notice, "network");
  expect_pings(4);
}

TEST_F(ServiceWatchdogTest, AStalledLoopStopsThePingsIsNamedAndResumesThem) {
  service_notice notice;
  ASSERT_EQ(notice.start(), "");
  notice.status("Radio answering, no clients");
  beating_loop radio(notice, "radio");
  beating_loop network(notice, "network");
  expect_pings(1);
  radio.pause();

  // Pings sent before the stall was noticed may still be queued; they are passed over here, so the
  // count further down starts after the stall.
  const auto stall = manager.next_that(is_stall, in());
  ASSERT_TRUE(stall);
  EXPECT_TRUE(stall->value("STATUS")->starts_with("Stalled: the radio loop has not run for "))
      << stall->text;
  EXPECT_FALSE(stall->has("WATCHDOG=1"));
  // Three turns of the watchdog: the other loop's beats must not stand in for this one's.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_lines(manager.read_available(), "WATCHDOG=1"), 0U);

  radio.resume();
  const auto resumed = manager.next_with("WATCHDOG=1", in());
  ASSERT_TRUE(resumed);
  // The caller's status again, at once or in the notice after.
  if (!resumed->value("STATUS")) {
    const auto status = manager.next(in());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("STATUS"), "Radio answering, no clients") << status->text;
  } else {
    EXPECT_EQ(resumed->value("STATUS"), "Radio answering, no clients") << resumed->text;
  }
}

// The heartbeat is destroyed at the end of its block without a single beat. Were the loop still
// watched after that, a stall notice would turn up among the pings and fail the test.
TEST_F(ServiceWatchdogTest, ALoopThatHasEndedIsWatchedNoMore) {
  service_notice notice;
  ASSERT_EQ(notice.start(), "");
  { const service_notice::heartbeat ended = notice.watch("keyer"); }
  // Four pings span more than the half interval after which the loop would be stalled.
  expect_pings(4);
}

TEST_F(ServiceNoticeTest, CallersNeverWaitForAManagerThatDoesNotRead) {
  environment.set("WATCHDOG_USEC", "1000000");
  service_notice notice;
  ASSERT_EQ(notice.start(), "");
  service_notice::heartbeat loop = notice.watch("radio");
  // Far more notices than the socket queues: a caller that sent them itself would block.
  auto calls = std::async(std::launch::async, [&] {
    notice.ready();
    for (int i = 0; i < 5000; ++i) {
      notice.status("Radio answering, " + std::to_string(i) + " clients");
      loop.beat();
    }
    notice.status("Radio answering, no clients");
  });
  // A bounded wait, so that a blocked caller becomes a reported failure and not a test that hangs.
  const bool returned = calls.wait_for(k2rig::kPatience) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a caller waited for the manager";
  // The manager reads again, so that callers that did wait can end: the last status arrives.
  std::vector<notification> seen;
  // Has to run until the calls are done, even after a failure: the future of std::async waits for
  // its thread when destroyed, and with nobody reading, a blocked caller would hold it for good.
  while (calls.wait_for(10ms) != std::future_status::ready) {
    for (notification& n : manager.read_available()) seen.push_back(std::move(n));
  }
  // The loop above may already have taken the last status off the socket; waiting for it a second
  // time would then fail.
  if (count_lines(seen, "STATUS=Radio answering, no clients") == 0) {
    EXPECT_TRUE(manager.next_with("STATUS=Radio answering, no clients", in()));
  }
}

TEST_F(ServiceNoticeTest, StoppingIsSentBeforeItReturns) {
  service_notice notice;
  ASSERT_EQ(notice.start(), "");
  notice.status("Serial port lost, no clients");
  notice.stopping();
  // Takes only what has already arrived, so the notices must have been sent by the time stopping()
  // returned.
  const std::vector<notification> sent = manager.read_available();
  EXPECT_EQ(count_lines(sent, "STOPPING=1"), 1U);
  EXPECT_EQ(count_lines(sent, "STATUS=Serial port lost, no clients"), 1U);
}

TEST_F(ServiceNoticeTest, WhatIsPendingGoesOutAtTheEnd) {
  {
    service_notice notice;
    ASSERT_EQ(notice.start(), "");
    notice.ready();
    notice.status("Radio silent, 2 clients");
  }
  // Read after the notice is destroyed: its destructor has to send what is still waiting.
  const std::vector<notification> sent = manager.read_available();
  EXPECT_EQ(count_lines(sent, "READY=1"), 1U);
  EXPECT_EQ(count_lines(sent, "STATUS=Radio silent, 2 clients"), 1U);
}

// The thread that sends must take no signal: a SIGTERM delivered to it would end k2term
// without its way out.
TEST_F(ServiceNoticeTest, TheSendingThreadHasEverySignalBlocked) {
  sigset_t unblocked, was;
  sigemptyset(&unblocked);
  // A new thread inherits the mask of the one that creates it. Emptying the caller's mask first
  // means that signals found blocked in the new thread were blocked by start(), not inherited.
  pthread_sigmask(SIG_SETMASK, &unblocked, &was);
  service_notice notice;
  ASSERT_EQ(notice.start(), "");
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGTERM)) << "start() left the caller's mask changed";

  // The thread names itself as it starts.
  std::optional<unsigned long long> blocked;
  // The name may not be set yet when start() returns, so the tasks are searched again and again
  // until it shows or the deadline passes.
  for (const auto until = in(); !blocked && k2rig::clock::now() < until;) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name != "notice") continue;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        // The kernel shows the mask in hexadecimal after the seven characters of the label; stoull
        // skips the white space between them.
        if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
      }
    }
    if (!blocked) std::this_thread::yield();
  }
  // Put back before the assertion below, which would otherwise leave the test with the mask still
  // empty.
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ASSERT_TRUE(blocked) << "no thread named notice";
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM}) {
    // Signal n is bit n - 1 of the mask: SIGTERM is 15 on Linux, so its bit is 1 << 14, or 0x4000.
    EXPECT_TRUE(*blocked & (1ULL << (signal - 1))) << "signal " << signal << " not blocked";
  }
}

TEST_F(ServiceNoticeTest, ManyThreadsAtOnceEndWithTheLastStatus) {
  environment.set("WATCHDOG_USEC", "1000000");
  service_notice notice;
  ASSERT_EQ(notice.start(), "");
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&notice, t] {
      service_notice::heartbeat loop = notice.watch("loop " + std::to_string(t));
      for (int i = 0; i < 500; ++i) {
        notice.ready();
        notice.status("thread " + std::to_string(t) + " turn " + std::to_string(i));
        loop.beat();
      }
    });
  }
  // The threads are joined first, so the status that follows is certainly the last one given,
  // whatever order theirs came in.
  for (std::thread& caller : callers) caller.join();
  notice.status("Radio answering, 4 clients");
  const std::vector<notification> seen = notices_up_to("STATUS=Radio answering, 4 clients");
  EXPECT_EQ(count_lines(seen, "READY=1"), 1U);
}

TEST(ServiceNoticeAlone, AManagerThatIsNotThereIsNoFault) {
  // A path in a directory that does not exist, a name that is neither a path nor marked with "@",
  // and an abstract name that nobody has bound. In each case start() must report no error and the
  // calls must return.
  for (const char* socket : {"/nonexistent/k2term/notify", "not-a-path", "@k2term-nobody"}) {
    SCOPED_TRACE(socket);
    scoped_environment environment;
    environment.set("NOTIFY_SOCKET", socket);
    environment.set("WATCHDOG_USEC", "100000");
    service_notice notice;
    ASSERT_EQ(notice.start(), "");
    service_notice::heartbeat loop = notice.watch("radio");
    loop.beat();
    notice.ready();
    notice.status("Radio answering, no clients");
    notice.stopping();
  }
}

}  // namespace
