// k2bench_network: what a logger gets from k2term's network port, beside what it gets from the
// rig-control library's own server (rigctld with its K2 driver), each in front of its own
// simulated K2 at the real 4800-baud pace. A logger's reads and sets go over loopback TCP as
// the protocol's text; the serial line's traffic is counted on the simulator's side. Each
// set's answer is checked against what the simulated radio did with it, so a server that says
// RPRT 0 to a set the radio refused is shown giving a wrong answer. Then
// k2term alone: three programs polling at once at their real rates, and a 2000-set burst,
// each with the operator's keys timed from the keyboard to the radio. Prints a markdown table
// with a PASS or MISS against each target.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "hamlib_tool.h"
#include "harness.h"
#include "sim/server.h"

#ifndef K2TERM_BINARY
#define K2TERM_BINARY "k2term"
#endif

extern char** environ;

namespace {

using namespace k2bench;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000 * kMs;
// The line's capacity in each direction: 4800 baud, 11 bits a character.
constexpr double kLineCharsPerSecond = 1e9 / kCharNs;

// Targets.
constexpr double kReadP99Ns = 1 * kMs;
constexpr double kFasterThanLibrary = 100;
constexpr double kSetsFasterThanLibrary = 5;
constexpr double kKeyDuringBurstNs = 50 * kMs;  // beyond the idle figure
// An answer that needs the radio within this much of the least time the line needs for it: the
// characters the radio must send back to show its answer, at 2.29 ms each.
constexpr double kWithinFloor = 1.5;
constexpr int kFaReportChars = 14;  // FA00007035000;, the radio's report of a VFO A it took
constexpr int kRefusalChars = 2;    // ?;
constexpr int kTqReplyChars = 4;    // TQ0;
constexpr int kSmReplyChars = 7;    // SM0005;
// WSJT-X's poll needs the radio for two answers, t (TQ; and TQ0;) and l STRENGTH (SM; and
// SM0005;): 17 characters both ways, 35 with an ID marker behind each question. The target is
// half of that, the questions and answers with next to nothing beside them.
constexpr double kWsjtxPollChars = 17.5;

// The library's server keeps a read for about 0.6 s; a read this long after the one before
// it is past that cache and goes to the radio.
constexpr std::int64_t kPastLibraryCache = 700 * kMs;
// Between two sets: the radio's report of one (FA FB FR FT, about 45 characters) is back
// before the next goes out, so each set is timed on a quiet line.
constexpr std::int64_t kBetweenSets = 250 * kMs;
// Between two reads the port asks the radio for: each is timed on a quiet line.
constexpr std::int64_t kBetweenReads = 50 * kMs;
// A logger polling the frequency ten times a second.
constexpr std::int64_t kPollPeriod = 100 * kMs;

struct options {
  bool quick = false;
  bool strict = false;
  std::string k2term = K2TERM_BINARY;
  std::string rigctld = "rigctld";
};

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

std::string ms(double ns) {
  return ns >= 10 * kMs ? format("%.1f ms", ns / 1e6) : format("%.3f ms", ns / 1e6);
}

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), "k2bench_network: " + what);
}

// One logger's connection: a request line out, its answer line back, timed by the caller.
class client {
 public:
  // Connects once, to a server already listening on port.
  static std::unique_ptr<client> connect(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) fail("socket");
    std::unique_ptr<client> c(new client(s));
    const sockaddr_in address = hamlib_test::loopback(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      fail("connect to port " + std::to_string(port));
    }
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      fail("getsockname");
    }
    if (local.sin_addr.s_addr == peer.sin_addr.s_addr && local.sin_port == peer.sin_port) {
      throw std::runtime_error("the connection to port " + std::to_string(port) +
                               " is connected to itself");
    }
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return c;
  }
  ~client() { ::close(fd_); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Sends request (without "\n") and returns the first answer line, nullopt on timeout.
  std::optional<std::string> ask(std::string_view request, std::int64_t deadline_ns) {
    std::string line(request);
    line += '\n';
    if (!send_raw(line)) return std::nullopt;
    return ask_more(deadline_ns);
  }

  // Sends bytes as they are.
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Answer lines that have come so far, read without waiting; the connection is cut after.
  std::size_t count_answers() {
    char buf[65536];
    for (ssize_t got; (got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      pending_.append(buf, static_cast<std::size_t>(got));
    }
    return static_cast<std::size_t>(std::count(pending_.begin(), pending_.end(), '\n'));
  }

  // The next answer line, nullopt on timeout.
  std::optional<std::string> ask_more(std::int64_t deadline_ns) {
    for (;;) {
      if (const std::size_t at = pending_.find('\n'); at != std::string::npos) {
        std::string answer = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return answer;
      }
      const std::int64_t left_ms = (deadline_ns - now_ns()) / kMs;
      pollfd wait{fd_, POLLIN, 0};
      if (left_ms <= 0 || ::poll(&wait, 1, static_cast<int>(left_ms)) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(got));
    }
  }

 private:
  explicit client(int fd) : fd_(fd) {}
  int fd_;
  std::string pending_;
};

// The simulated K2 at line pace, counting what crosses its line in each direction.
class paced_radio {
 public:
  paced_radio() : server_({.fast = false, .seed = 7}) {
    server_.on_command([to = to_radio_, modes = modes_](std::string_view c) {
      *to += c.size() + 1;
      if (c == "MD2" || c == "MD3") {
        std::lock_guard lock(modes->mutex);
        modes->arrivals.push_back({std::string(c), now_ns()});
      }
    });
    server_.on_reply([refusals = refusals_](std::string_view r) {
      if (r == "?;") ++*refusals;
    });
    server_.start();
  }
  ~paced_radio() { server_.stop(); }
  std::string path() { return server_.slave_path(); }
  // What the radio holds now: the truth each set's answer is checked against.
  k2sim::radio_state state() { return server_.state(); }
  // How many times the radio has answered "?;" so far.
  std::uint64_t refusals() const { return refusals_->load(); }
  // Characters the controller has sent, and the radio has sent back, so far.
  std::uint64_t to_radio() const { return to_radio_->load(); }
  std::uint64_t from_radio() const { return server_.traffic().bytes_sent; }
  // When the radio received mode command `command` ("MD2", "MD3") at or after since_ns.
  std::optional<std::int64_t> mode_arrival(std::string_view command, std::int64_t since_ns) {
    std::lock_guard lock(modes_->mutex);
    for (const auto& [c, at] : modes_->arrivals) {
      if (c == command && at >= since_ns) return at;
    }
    return std::nullopt;
  }

 private:
  struct mode_log {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::int64_t>> arrivals;
  };
  std::shared_ptr<std::atomic<std::uint64_t>> to_radio_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<mode_log> modes_ = std::make_shared<mode_log>();
  std::shared_ptr<std::atomic<std::uint64_t>> refusals_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  k2sim::server server_;
};

// rigctld with its K2 driver on the radio's line, its output discarded.
class library_server {
 public:
  library_server(const std::string& program, const std::string& device, int port) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words{
        program, "-m", "2021", "-r", device, "-s", "4800", "-t", std::to_string(port)};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      errno = rc;
      fail("start " + program);
    }
  }
  ~library_server() {
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  library_server(const library_server&) = delete;
  library_server& operator=(const library_server&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// How a program's answers to one kind of set agree with what the radio did with them.
struct verdicts {
  std::size_t right = 0, total = 0;
  std::map<std::string, std::size_t> answers;  // each answer given, and how often
  std::uint64_t radio_refusals = 0;            // the radio's "?;" while these sets were sent

  // "RPRT 0" is right when the radio carried the set out, and any error when it did not.
  void add(const std::string& answer, bool radio_took) {
    ++total;
    ++answers[answer];
    if ((answer == "RPRT 0") == radio_took) ++right;
  }
  bool all_right() const { return total > 0 && right == total; }
};

// One kind of set: how long its answers took, and whether they told the truth.
struct timed_sets {
  spread time;
  verdicts truth;
};

// What one server gives a logger.
struct figures {
  double first_read_ns = 0;  // from the server's start to the first answered "f"
  spread read;
  timed_sets set;               // "F hz", which the radio takes
  timed_sets refused_set;       // "F hz" while transmitting, which the radio refuses with "?;"
  timed_sets ptt_set;           // "T 1" / "T 0": a set the radio does not report
  spread ptt_read, meter_read;  // "t" and "l STRENGTH", each asked of the radio
  spread pair_second;           // "v" and "l STRENGTH" in one write: the second answer
  double read_line_chars = 0;   // characters on the line, both ways, per timed read
  double poll_to_radio = 0;     // characters a second while polling f ten times a second
  double poll_from_radio = 0;
  spread wsjtx_poll;          // WSJT-X's six requests of a poll, to the last answer
  double wsjtx_to_radio = 0;  // characters on the line per WSJT-X poll, each way
  double wsjtx_from_radio = 0;
};

std::string need(std::optional<std::string> answer, std::string_view request) {
  if (!answer) throw std::runtime_error("no answer to " + std::string(request));
  return *answer;
}

// The first read once the server `pid` is started at start_ns; the connection is kept for the
// rest.
std::unique_ptr<client> first_read(pid_t pid, int port, std::int64_t start_ns, figures& out) {
  const std::int64_t give_up = start_ns + 60 * kSecond;
  wait_until_serving(pid, port, give_up);
  std::unique_ptr<client> logger = client::connect(port);
  need(logger->ask("f", give_up), "the first f");
  out.first_read_ns = static_cast<double>(now_ns() - start_ns);
  return logger;
}

// Waits until nothing has crossed the line for a while: the start-up's replies and the
// reports of earlier sets are in, and what is counted next is caused by what comes next.
void settle(paced_radio& radio) {
  const std::int64_t quiet = 200 * kMs;
  std::uint64_t seen = radio.to_radio() + radio.from_radio();
  for (std::int64_t since = now_ns();;) {
    sleep_until_ns(now_ns() + 20 * kMs);
    const std::uint64_t now = radio.to_radio() + radio.from_radio();
    if (now != seen) {
      seen = now;
      since = now_ns();
    } else if (now_ns() - since >= quiet) {
      return;
    }
  }
}

// reads timed reads of "f", each gap_ns after the one before.
void time_reads(client& logger, paced_radio& radio, int reads, std::int64_t gap_ns, figures& out) {
  std::vector<std::int64_t> samples;
  settle(radio);
  const std::uint64_t before = radio.to_radio() + radio.from_radio();
  for (int i = 0; i < reads; ++i) {
    if (gap_ns > 0) sleep_until_ns(now_ns() + gap_ns);
    const std::int64_t t0 = now_ns();
    need(logger.ask("f", t0 + 10 * kSecond), "f");
    samples.push_back(now_ns() - t0);
  }
  // A query's reply has come back by the time its read is answered; the rest is counted.
  out.read_line_chars = static_cast<double>(radio.to_radio() + radio.from_radio() - before) / reads;
  out.read = spread_of(std::move(samples));
}

// One set, timed to its answer, then checked against the radio once the line is quiet: by then
// the set has reached the radio and the radio has answered it, whatever the program said.
// radio_took tells from the radio's state whether it carried the set out. The next set goes
// gap_ns after this one's answer.
void time_set(client& logger, paced_radio& radio, const std::string& set, std::int64_t gap_ns,
              const std::function<bool(const k2sim::radio_state&)>& radio_took,
              std::vector<std::int64_t>& samples, verdicts& truth) {
  const std::int64_t t0 = now_ns();
  const std::string answer = need(logger.ask(set, t0 + 10 * kSecond), set);
  const std::int64_t answered = now_ns();
  samples.push_back(answered - t0);
  settle(radio);
  truth.add(answer, radio_took(radio.state()));
  sleep_until_ns(answered + gap_ns);
}

// A frequency within 40 m for set i, so that no set is a band change with its longer report;
// each differs from the one before, so that a set the radio takes changes what it holds.
std::int64_t set_hz(std::int64_t base_hz, int i) {
  return base_hz + 1'000 * (i % 20);
}

bool vfo_a_is(const k2sim::radio_state& radio, std::int64_t hz) {
  return radio.vfo_a_hz == hz;
}

void time_sets(client& logger, paced_radio& radio, int sets, std::int64_t gap_ns, figures& out) {
  std::vector<std::int64_t> samples;
  settle(radio);
  for (int i = 0; i < sets; ++i) {
    const std::int64_t hz = set_hz(7'030'000, i);
    time_set(
        logger, radio, "F " + std::to_string(hz), gap_ns,
        [hz](const k2sim::radio_state& r) { return vfo_a_is(r, hz); }, samples, out.set.truth);
  }
  out.set.time = spread_of(std::move(samples));

  samples.clear();
  for (int i = 0; i < sets; ++i) {
    const bool key = i % 2 == 0;
    time_set(
        logger, radio, key ? "T 1" : "T 0", gap_ns,
        [key](const k2sim::radio_state& r) { return r.transmitting == key; }, samples,
        out.ptt_set.truth);
  }
  if (sets % 2 == 1) need(logger.ask("T 0", now_ns() + 10 * kSecond), "T 0");
  out.ptt_set.time = spread_of(std::move(samples));

  // While it transmits the radio refuses to tune: each of these sets is answered "?;". Their
  // frequencies (7010-7029 kHz) are none the radio holds after the sets above (7030-7049 kHz).
  samples.clear();
  settle(radio);
  const std::string keyed = need(logger.ask("T 1", now_ns() + 10 * kSecond), "T 1");
  settle(radio);
  if (keyed != "RPRT 0" || !radio.state().transmitting) {
    throw std::runtime_error("T 1 answered " + keyed + " and did not key the radio");
  }
  const std::uint64_t refusals = radio.refusals();
  for (int i = 0; i < sets; ++i) {
    const std::int64_t hz = set_hz(7'010'000, i);
    time_set(
        logger, radio, "F " + std::to_string(hz), gap_ns,
        [hz](const k2sim::radio_state& r) { return vfo_a_is(r, hz); }, samples,
        out.refused_set.truth);
  }
  out.refused_set.truth.radio_refusals = radio.refusals() - refusals;
  need(logger.ask("T 0", now_ns() + 10 * kSecond), "T 0");
  settle(radio);
  if (radio.state().transmitting) throw std::runtime_error("T 0 left the radio transmitting");
  out.refused_set.time = spread_of(std::move(samples));
}

// n timed reads of `request`, a value the server must ask the radio for each time, each gap_ns
// after the answer before.
spread time_radio_reads(client& logger, paced_radio& radio, const std::string& request, int n,
                        std::int64_t gap_ns) {
  std::vector<std::int64_t> samples;
  settle(radio);
  for (int i = 0; i < n; ++i) {
    sleep_until_ns(now_ns() + gap_ns);
    const std::int64_t t0 = now_ns();
    const std::string answer = need(logger.ask(request, t0 + 10 * kSecond), request);
    samples.push_back(now_ns() - t0);
    if (answer.starts_with("RPRT")) throw std::runtime_error(request + " answered " + answer);
  }
  return spread_of(std::move(samples));
}

// What WSJT-X 2.6.1 asks once a second, naming the VFO when the server's \chk_vfo answers 1,
// as the library's client then does.
std::vector<std::string> wsjtx_poll(bool vfo_mode) {
  if (vfo_mode) return {"v", "s VFOA", "f VFOA", "m VFOA", "t VFOA", "l VFOA STRENGTH"};
  return {"v", "s", "f", "m", "t", "l STRENGTH"};
}

// Answers of two lines: split and its VFO, mode and passband.
bool answers_in_two_lines(std::string_view request) {
  return request.starts_with("m") || request.starts_with("s");
}

// One WSJT-X poll: its requests in turn, each answered before the next goes.
void ask_poll(client& logger, const std::vector<std::string>& poll) {
  const std::int64_t give_up = now_ns() + 10 * kSecond;
  for (const std::string& request : poll) {
    const std::string answer = need(logger.ask(request, give_up), request);
    if (answer.starts_with("RPRT")) throw std::runtime_error(request + " answered " + answer);
    if (answers_in_two_lines(request)) need(logger.ask_more(give_up), request);
  }
}

// WSJT-X's poll once a second, polls times: what each costs on the line both ways, and how
// long its six answers take. One poll goes first, uncounted, for whatever the requests before
// it left the server to ask the radio again (after the refused sets, k2term's first poll asks
// the radio for the frequency, the mode and the filter): the figures are a poll among polls.
void time_wsjtx_polls(client& logger, paced_radio& radio, int polls, figures& out) {
  const std::string chk_vfo = need(logger.ask("\\chk_vfo", now_ns() + 10 * kSecond), "\\chk_vfo");
  const std::vector<std::string> poll = wsjtx_poll(!chk_vfo.empty() && chk_vfo.back() == '1');
  ask_poll(logger, poll);
  settle(radio);
  sleep_until_ns(now_ns() + kPastLibraryCache);  // past the library's cache of that poll
  const std::uint64_t to = radio.to_radio(), from = radio.from_radio();
  std::vector<std::int64_t> samples;
  const std::int64_t start = now_ns();
  for (int p = 0; p < polls; ++p) {
    sleep_until_ns(start + p * kSecond);
    const std::int64_t t0 = now_ns();
    ask_poll(logger, poll);
    samples.push_back(now_ns() - t0);
  }
  settle(radio);  // what the last poll caused is counted too
  out.wsjtx_to_radio = static_cast<double>(radio.to_radio() - to) / polls;
  out.wsjtx_from_radio = static_cast<double>(radio.from_radio() - from) / polls;
  out.wsjtx_poll = spread_of(std::move(samples));
}

// The operator's keys: "u" and "c" in turn, each timed from its write on the keyboard to the
// line the operator sees when the radio has reported the new mode ("USB", "CW"), and to the
// moment the radio has the key's whole command (MD2, MD3). The screen's figure includes the
// command's reply on the line (four characters, 9.2 ms) and whatever the radio was still
// sending before it; the simulator reads what it is sent at once, so the radio's figure is
// k2term's own part alone.
class key_timer {
 public:
  key_timer(k2term_child& program, paced_radio& radio) : program_(program), radio_(radio) {}

  struct timing {
    std::int64_t to_radio;
    std::int64_t to_screen;
  };

  // One key, timed; nullopt if its command never reached the radio or was never reported.
  std::optional<timing> press() {
    usb_ = !usb_;
    const std::int64_t t0 = now_ns();
    if (!program_.keys(usb_ ? "u" : "c")) return std::nullopt;
    if (!program_.skip_to_line(usb_ ? "USB" : "CW", t0 + 10 * kSecond)) return std::nullopt;
    const std::int64_t shown = now_ns() - t0;
    const auto at = radio_.mode_arrival(usb_ ? "MD2" : "MD3", t0);
    if (!at) return std::nullopt;
    return timing{*at - t0, shown};
  }

  // n keys, gap_ns apart: to the radio, and to the screen.
  std::pair<spread, spread> sample(int n, std::int64_t gap_ns) {
    std::vector<std::int64_t> radio, screen;
    for (int i = 0; i < n; ++i) {
      sleep_until_ns(now_ns() + gap_ns);
      if (const auto t = press()) {
        radio.push_back(t->to_radio);
        screen.push_back(t->to_screen);
      }
    }
    return {spread_of(std::move(radio)), spread_of(std::move(screen))};
  }

 private:
  k2term_child& program_;
  paced_radio& radio_;
  bool usb_ = false;
};

// One program's poll: its requests in turn, every period_ns, for as long as running holds.
struct poller {
  std::string name;
  std::vector<std::string> requests;
  std::int64_t period_ns;
};

struct polling_figures {
  spread keys_idle, keys_polled, keys_burst;  // to the screen
  spread wire_idle, wire_burst;               // to the radio
  spread poll_reads;                          // every read of the three programs
  spread read_during_burst;                   // another client's meter read while the burst runs
  double to_radio = 0, from_radio = 0;        // chars/s on the line while the three poll
  int failed = 0;                             // polls answered with an error or not at all
  std::size_t burst_answered = 0;             // sets of the burst answered while it was timed
};

// WSJT-X, fldigi and grig, each polling at its own rate as they were measured through the
// library's client in VFO mode.
std::vector<poller> three_programs() {
  return {
      {"WSJT-X", wsjtx_poll(/*vfo_mode=*/true), 1000 * kMs},
      {"fldigi", {"f VFOA", "m VFOA"}, 612 * kMs},
      {"grig meter", {"l VFOA STRENGTH"}, 250 * kMs},
      {"grig", {"f VFOA", "t VFOA", "v", "m VFOA", "s VFOA", "j VFOA"}, 1350 * kMs},
  };
}

void run_pollers(int port, std::int64_t length_ns, std::vector<std::int64_t>& reads, int& failed) {
  std::mutex mutex;
  std::vector<std::thread> threads;
  const std::int64_t end = now_ns() + length_ns;
  for (const poller& p : three_programs()) {
    threads.emplace_back([&, p] {
      std::unique_ptr<client> program;
      try {
        program = client::connect(port);
      } catch (const std::exception&) {
        std::lock_guard lock(mutex);
        ++failed;
        return;
      }
      for (std::int64_t at = now_ns(); at < end; at += p.period_ns) {
        sleep_until_ns(at);
        for (const std::string& request : p.requests) {
          const std::int64_t t0 = now_ns();
          const auto answer = program->ask(request, t0 + 10 * kSecond);
          const std::int64_t took = now_ns() - t0;
          const bool answered = answer && !answer->starts_with("RPRT");
          if (answered && answers_in_two_lines(request)) program->ask_more(t0 + 10 * kSecond);
          std::lock_guard lock(mutex);
          if (answered) {
            reads.push_back(took);
          } else {
            ++failed;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

polling_figures keys_under_load(const options& opt) {
  polling_figures out;
  paced_radio radio;
  const int port = hamlib_test::free_loopback_port();
  k2term_child program(opt.k2term, radio.path(), {"--listen=127.0.0.1:" + std::to_string(port)});
  if (!program.wait_key_mode(now_ns() + 10 * kSecond)) throw std::runtime_error("no key mode");
  wait_until_serving(program.pid(), port, now_ns() + 60 * kSecond);
  std::unique_ptr<client> other = client::connect(port);
  need(other->ask("f", now_ns() + 10 * kSecond), "f");
  settle(radio);
  key_timer keys(program, radio);
  const int key_samples = opt.quick ? 10 : 40;
  std::tie(out.wire_idle, out.keys_idle) = keys.sample(key_samples, 300 * kMs);

  // Three programs polling at once, the keys pressed among them.
  const std::int64_t poll_length = (opt.quick ? 5 : 20) * kSecond;
  std::vector<std::int64_t> reads;
  const std::uint64_t to = radio.to_radio(), from = radio.from_radio();
  const std::int64_t start = now_ns();
  std::thread pollers([&] { run_pollers(port, poll_length, reads, out.failed); });
  std::vector<std::int64_t> key_samples_polled;
  while (now_ns() < start + poll_length - kSecond) {
    sleep_until_ns(now_ns() + (poll_length - kSecond) / key_samples);
    if (const auto t = keys.press()) key_samples_polled.push_back(t->to_screen);
  }
  pollers.join();
  const double seconds = static_cast<double>(now_ns() - start) / kSecond;
  out.to_radio = static_cast<double>(radio.to_radio() - to) / seconds;
  out.from_radio = static_cast<double>(radio.from_radio() - from) / seconds;
  out.keys_polled = spread_of(std::move(key_samples_polled));
  out.poll_reads = spread_of(std::move(reads));

  // A burst of 2000 sets pipelined in one write, timed while it runs, then cut off.
  settle(radio);
  {
    std::unique_ptr<client> burst = client::connect(port);
    std::string sets;
    for (int i = 0; i < 2000; ++i) {
      sets += "F " + std::to_string(7'031'000 + 10 * (i % 90)) + "\n";
    }
    burst->send_raw(sets);
    sleep_until_ns(now_ns() + 500 * kMs);
    std::vector<std::int64_t> during, wire, meter;
    const std::int64_t length = (opt.quick ? 4 : 12) * kSecond;
    for (const std::int64_t until = now_ns() + length; now_ns() < until;) {
      if (const auto k = keys.press()) {
        during.push_back(k->to_screen);
        wire.push_back(k->to_radio);
      }
      sleep_until_ns(now_ns() + 150 * kMs);
      const std::int64_t t0 = now_ns();
      if (const auto strength = other->ask("l STRENGTH", t0 + 10 * kSecond);
          strength && !strength->starts_with("RPRT")) {
        meter.push_back(now_ns() - t0);
      }
      sleep_until_ns(now_ns() + 150 * kMs);
    }
    out.burst_answered = burst->count_answers();
    out.keys_burst = spread_of(std::move(during));
    out.wire_burst = spread_of(std::move(wire));
    out.read_during_burst = spread_of(std::move(meter));
  }
  return out;
}

// Two requests in one write, as clients send them: the second needs the radio (the meter).
void time_pairs(client& logger, int pairs, figures& out) {
  std::vector<std::int64_t> samples;
  for (int i = 0; i < pairs; ++i) {
    sleep_until_ns(now_ns() + 50 * kMs);
    const std::int64_t t0 = now_ns();
    if (!logger.send_raw("v\nl STRENGTH\n")) throw std::runtime_error("send failed");
    need(logger.ask_more(t0 + 10 * kSecond), "v");
    need(logger.ask_more(t0 + 10 * kSecond), "l STRENGTH");
    samples.push_back(now_ns() - t0);
  }
  out.pair_second = spread_of(std::move(samples));
}

void poll_reads(client& logger, paced_radio& radio, std::int64_t length_ns, figures& out) {
  settle(radio);
  sleep_until_ns(now_ns() + kPastLibraryCache);  // past the library's cache of the last set
  const std::uint64_t to = radio.to_radio(), from = radio.from_radio();
  const std::int64_t start = now_ns();
  for (std::int64_t at = start; at < start + length_ns; at += kPollPeriod) {
    sleep_until_ns(at);
    need(logger.ask("f", at + 10 * kSecond), "f");
  }
  sleep_until_ns(start + length_ns);
  const double seconds = static_cast<double>(length_ns) / kSecond;
  out.poll_to_radio = static_cast<double>(radio.to_radio() - to) / seconds;
  out.poll_from_radio = static_cast<double>(radio.from_radio() - from) / seconds;
}

int usage(FILE* out, int status) {
  std::fprintf(out,
               "Usage: k2bench_network [--quick] [--strict] [--k2term PATH] [--rigctld PATH]\n"
               "Times a logger's reads and sets through k2term's network port and through the\n"
               "rig-control library's rigctld, each on its own simulated K2 at 4800 baud, each\n"
               "set's answer checked against what the radio did; then the keys with three\n"
               "programs polling k2term, and during a 2000-set burst.\n"
               "  --quick   fewer samples and a shorter polling window, for trying\n"
               "  --strict  exit 1 when a figure misses its target\n");
  return status;
}

// "4 of 4 right: RPRT -9 ×4", and the answers that were wrong called so.
std::string truth_cell(const verdicts& v) {
  std::string answers;
  for (const auto& [answer, count] : v.answers) {
    answers += format("%s%s ×%zu", answers.empty() ? "" : ", ", answer.c_str(), count);
  }
  std::string cell = format("%zu of %zu right: %s", v.right, v.total, answers.c_str());
  if (v.right != v.total) cell += format(" (%zu WRONG)", v.total - v.right);
  return cell;
}

// The sets' rows: their time, against a target when there is one, and their answers beside what
// the radio did.
void print_sets(const char* what, const char* radio_did, const timed_sets& k2term,
                const timed_sets& library, const char* target, std::optional<bool> time_ok) {
  std::printf("| %s, median / p99 (n = %zu / %zu) | %s / %s | %s / %s | %.1fx | %s | %s |\n", what,
              k2term.time.n, library.time.n, ms(k2term.time.median).c_str(),
              ms(k2term.time.p99).c_str(), ms(library.time.median).c_str(),
              ms(library.time.p99).c_str(), library.time.median / k2term.time.median, target,
              !time_ok   ? "—"
              : *time_ok ? "PASS"
                         : "MISS");
  std::printf(
      "| — its answers beside the radio's verdict (%s) | %s | %s | — | k2term all right | %s |\n",
      radio_did, truth_cell(k2term.truth).c_str(), truth_cell(library.truth).c_str(),
      k2term.truth.all_right() ? "PASS" : "MISS");
}

// The time against the least the line needs for it: `chars` characters from the radio.
// Returns whether it is within the target.
bool print_floor(const char* what, const spread& s, int chars) {
  const double floor = chars * kCharNs;
  const double ratio = s.median / floor;
  std::printf(
      "| — k2term's median against the line's floor (%s, %d characters, %s) | %.2fx | — | — | "
      "≤ %.1fx | %s |\n",
      what, chars, ms(floor).c_str(), ratio, kWithinFloor, ratio <= kWithinFloor ? "PASS" : "MISS");
  return ratio <= kWithinFloor;
}

int run(const options& opt) {
  const int reads = opt.quick ? 200 : 5000;
  const int k2term_sets = opt.quick ? 10 : 30;
  const int k2term_radio_reads = opt.quick ? 20 : 50;
  const int k2term_polls = opt.quick ? 5 : 10;
  const int library_reads = opt.quick ? 6 : 30;
  const int library_sets = opt.quick ? 4 : 15;
  const int library_radio_reads = opt.quick ? 6 : 15;
  const int library_polls = opt.quick ? 3 : 6;
  const std::int64_t poll_length = (opt.quick ? 3 : 10) * kSecond;

  figures k2term, library;
  {
    paced_radio radio;
    const int port = hamlib_test::free_loopback_port();
    const std::int64_t start = now_ns();
    k2term_child program(opt.k2term, radio.path(), {"--listen=127.0.0.1:" + std::to_string(port)});
    std::unique_ptr<client> logger = first_read(program.pid(), port, start, k2term);
    for (int i = 0; i < 20; ++i) need(logger->ask("f", now_ns() + 10 * kSecond), "f");  // warm
    time_reads(*logger, radio, reads, 0, k2term);
    time_sets(*logger, radio, k2term_sets, kBetweenSets, k2term);
    k2term.ptt_read = time_radio_reads(*logger, radio, "t", k2term_radio_reads, kBetweenReads);
    k2term.meter_read =
        time_radio_reads(*logger, radio, "l STRENGTH", k2term_radio_reads, kBetweenReads);
    time_pairs(*logger, opt.quick ? 10 : 40, k2term);
    time_wsjtx_polls(*logger, radio, k2term_polls, k2term);
    poll_reads(*logger, radio, poll_length, k2term);
  }
  const polling_figures loaded = keys_under_load(opt);
  {
    paced_radio radio;
    const int port = hamlib_test::free_loopback_port();
    const std::int64_t start = now_ns();
    library_server server(opt.rigctld, radio.path(), port);
    std::unique_ptr<client> logger = first_read(server.pid(), port, start, library);
    time_reads(*logger, radio, library_reads, kPastLibraryCache, library);
    time_sets(*logger, radio, library_sets, kPastLibraryCache, library);
    library.ptt_read =
        time_radio_reads(*logger, radio, "t", library_radio_reads, kPastLibraryCache);
    library.meter_read =
        time_radio_reads(*logger, radio, "l STRENGTH", library_radio_reads, kPastLibraryCache);
    time_wsjtx_polls(*logger, radio, library_polls, library);
    poll_reads(*logger, radio, poll_length, library);
  }

  const auto share = [](const figures& f) {
    return std::max(f.poll_to_radio, f.poll_from_radio) / kLineCharsPerSecond;
  };
  const double speedup = library.read.median / k2term.read.median;
  const double speedup_p99 = library.read.p99 / k2term.read.p99;
  const bool p99_ok = k2term.read.p99 < kReadP99Ns;
  const bool speedup_ok = speedup >= kFasterThanLibrary;
  const bool bytes_ok = k2term.read_line_chars == 0;
  const bool sets_ok = library.set.time.median / k2term.set.time.median >= kSetsFasterThanLibrary;
  const bool truth_ok = k2term.set.truth.all_right() && k2term.refused_set.truth.all_right() &&
                        k2term.ptt_set.truth.all_right();
  const double wsjtx_chars = k2term.wsjtx_to_radio + k2term.wsjtx_from_radio;
  const bool wsjtx_ok = wsjtx_chars <= kWsjtxPollChars;
  const bool burst_ok = loaded.keys_burst.n > 0 &&
                        loaded.keys_burst.p99 - loaded.keys_idle.median < kKeyDuringBurstNs;

  std::printf("| figure | k2term --listen | rigctld -m 2021 | ratio | target | result |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| frequency read `f`, median (n = %zu / %zu) | %s | %s | %.0fx | ≥ %.0fx | %s |\n",
              k2term.read.n, library.read.n, ms(k2term.read.median).c_str(),
              ms(library.read.median).c_str(), speedup, kFasterThanLibrary,
              speedup_ok ? "PASS" : "MISS");
  std::printf("| frequency read `f`, p99 | %s | %s | %.0fx | k2term < %s | %s |\n",
              ms(k2term.read.p99).c_str(), ms(library.read.p99).c_str(), speedup_p99,
              ms(kReadP99Ns).c_str(), p99_ok ? "PASS" : "MISS");
  const std::string faster = format("≥ %.0fx", kSetsFasterThanLibrary);
  print_sets("frequency set `F hz` the radio takes", "its VFO A after each", k2term.set,
             library.set, faster.c_str(), sets_ok);
  const bool set_floor_ok = print_floor("its FA report", k2term.set.time, kFaReportChars);
  const std::string refused =
      format("its VFO A after each; its `?;` ×%llu / ×%llu",
             static_cast<unsigned long long>(k2term.refused_set.truth.radio_refusals),
             static_cast<unsigned long long>(library.refused_set.truth.radio_refusals));
  print_sets("frequency set `F hz` while transmitting, which the radio refuses", refused.c_str(),
             k2term.refused_set, library.refused_set, "—", std::nullopt);
  const bool refused_floor_ok = print_floor("`?;`", k2term.refused_set.time, kRefusalChars);
  print_sets("transmit set `T 1` / `T 0`, which the radio does not report",
             "keyed or not after each", k2term.ptt_set, library.ptt_set, "—", std::nullopt);
  const auto radio_read_row = [](const char* what, const spread& k, const spread& l) {
    std::printf(
        "| %s, asked of the radio, median / p99 (n = %zu / %zu) | %s / %s | %s / %s | %.1fx | — | "
        "— |\n",
        what, k.n, l.n, ms(k.median).c_str(), ms(k.p99).c_str(), ms(l.median).c_str(),
        ms(l.p99).c_str(), l.median / k.median);
  };
  radio_read_row("transmit read `t`", k2term.ptt_read, library.ptt_read);
  const bool ptt_read_floor_ok = print_floor("its TQ0;", k2term.ptt_read, kTqReplyChars);
  radio_read_row("meter read `l STRENGTH`", k2term.meter_read, library.meter_read);
  const bool meter_read_floor_ok = print_floor("its SM0005;", k2term.meter_read, kSmReplyChars);
  std::printf(
      "| `v` and `l STRENGTH` in one write, to the second answer, median / p99 | "
      "%s / %s | — | — | — | — |\n",
      ms(k2term.pair_second.median).c_str(), ms(k2term.pair_second.p99).c_str());
  std::printf("| serial characters per read, both ways | %.2f | %.2f | — | k2term 0 | %s |\n",
              k2term.read_line_chars, library.read_line_chars, bytes_ok ? "PASS" : "MISS");
  std::printf(
      "| WSJT-X's poll once a second (`v s f m t l STRENGTH`): serial characters to / from the "
      "radio per poll (n = %zu / %zu) | %.1f / %.1f | %.1f / %.1f | %.1fx | k2term ≤ %.1f, the "
      "two ways together | %s |\n",
      k2term.wsjtx_poll.n, library.wsjtx_poll.n, k2term.wsjtx_to_radio, k2term.wsjtx_from_radio,
      library.wsjtx_to_radio, library.wsjtx_from_radio,
      (library.wsjtx_to_radio + library.wsjtx_from_radio) / wsjtx_chars, kWsjtxPollChars,
      wsjtx_ok ? "PASS" : "MISS");
  std::printf("| — its six answers, median / p99 | %s / %s | %s / %s | %.1fx | — | — |\n",
              ms(k2term.wsjtx_poll.median).c_str(), ms(k2term.wsjtx_poll.p99).c_str(),
              ms(library.wsjtx_poll.median).c_str(), ms(library.wsjtx_poll.p99).c_str(),
              library.wsjtx_poll.median / k2term.wsjtx_poll.median);
  std::printf(
      "| line while polling `f` 10/s: chars/s to / from the radio, busier way's share of "
      "%.1f | %.1f / %.1f, %.2f %% | %.1f / %.1f, %.2f %% | — | — | — |\n",
      kLineCharsPerSecond, k2term.poll_to_radio, k2term.poll_from_radio, share(k2term) * 100,
      library.poll_to_radio, library.poll_from_radio, share(library) * 100);
  std::printf("| start to the first answered `f` | %s | %s | %.0fx | — | — |\n",
              ms(k2term.first_read_ns).c_str(), ms(library.first_read_ns).c_str(),
              library.first_read_ns / k2term.first_read_ns);
  std::printf(
      "\nrigctld's reads and sets are each %.0f ms after the one before, past its cache, so "
      "each goes to the radio; k2term's reads of `f` follow each other at once. A set's answer "
      "is right when it is `RPRT 0` for a set the radio carried out and an error for one it did "
      "not, as the simulated radio's own state shows once the line has gone quiet.\n",
      static_cast<double>(kPastLibraryCache) / kMs);

  const auto keys_row = [](const char* what, const spread& s) {
    std::printf("| %s (n = %zu) | median %s, p99 %s, max %s | — | — |\n", what, s.n,
                ms(s.median).c_str(), ms(s.p99).c_str(), ms(s.max).c_str());
  };
  const double polled_share = std::max(loaded.to_radio, loaded.from_radio) / kLineCharsPerSecond;
  std::printf("\n| k2term alone | measured | target | result |\n|---|---|---|---|\n");
  keys_row("key to screen, idle: \"u\"/\"c\" on the keyboard to the radio's report shown (USB, CW)",
           loaded.keys_idle);
  keys_row("— key to radio, idle: to the radio's whole MD2/MD3", loaded.wire_idle);
  std::printf(
      "| WSJT-X, fldigi and grig polling at once at their real rates: chars/s to / from the "
      "radio, busier way's share of %.1f | %.1f / %.1f, %.1f %% | — | — |\n",
      kLineCharsPerSecond, loaded.to_radio, loaded.from_radio, polled_share * 100);
  std::printf("| — their reads (n = %zu), errors | median %s, p99 %s, %d errors | — | — |\n",
              loaded.poll_reads.n, ms(loaded.poll_reads.median).c_str(),
              ms(loaded.poll_reads.p99).c_str(), loaded.failed);
  keys_row("— key to screen while they poll", loaded.keys_polled);
  std::printf(
      "| key to screen during a 2000-set burst from one client (n = %zu; %zu sets answered "
      "meanwhile) | median %s, p99 %s, max %s | p99 within %s of the idle median | %s |\n",
      loaded.keys_burst.n, loaded.burst_answered, ms(loaded.keys_burst.median).c_str(),
      ms(loaded.keys_burst.p99).c_str(), ms(loaded.keys_burst.max).c_str(),
      ms(kKeyDuringBurstNs).c_str(), burst_ok ? "PASS" : "MISS");
  const bool wire_ok = loaded.wire_burst.n > 0 &&
                       loaded.wire_burst.p99 - loaded.wire_idle.median < kKeyDuringBurstNs;
  std::printf(
      "| — key to radio during the burst (n = %zu) | median %s, p99 %s, max %s | p99 within %s "
      "of the idle median | %s |\n",
      loaded.wire_burst.n, ms(loaded.wire_burst.median).c_str(), ms(loaded.wire_burst.p99).c_str(),
      ms(loaded.wire_burst.max).c_str(), ms(kKeyDuringBurstNs).c_str(), wire_ok ? "PASS" : "MISS");
  keys_row("— another client's `l STRENGTH` during the burst", loaded.read_during_burst);
  std::printf(
      "\nA key's time to the screen includes the radio's reply on the line (MD2;, 9.2 ms), "
      "and during the burst whatever the radio still sends for the one set the port has on "
      "the line: its report FA FB FR FT and the markers, up to 48 characters (110 ms). A "
      "confirmed `F` waits for that report before the marker behind it comes back.\n");
  const bool all = p99_ok && speedup_ok && bytes_ok && sets_ok && truth_ok && set_floor_ok &&
                   refused_floor_ok && ptt_read_floor_ok && meter_read_floor_ok && wsjtx_ok &&
                   burst_ok;
  return opt.strict && !all ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      opt.quick = true;
    } else if (a == "--strict") {
      opt.strict = true;
    } else if (a == "--k2term" && i + 1 < argc) {
      opt.k2term = argv[++i];
    } else if (a == "--rigctld" && i + 1 < argc) {
      opt.rigctld = argv[++i];
    } else if (a == "--help") {
      return usage(stdout, 0);
    } else {
      return usage(stderr, 2);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "k2bench_network: %s\n", e.what());
    return 2;
  }
}
