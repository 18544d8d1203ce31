// k2bench_keyer: what a contest logger's CW costs through k2term's keyer port. The time from a
// message's datagram to its first character on the serial line (k2term asks the radio for room
// before any text, so both the case with an answer in hand and the case with a question first
// are timed), beside the same from a key typed in CW typing at k2term's own keyboard and
// cwdaemon's own delay from datagram to key-down on its null device; the
// line's share used while a 24-character message a second goes out, on the simulated K2 at
// the real 4800-baud pace; and what a flood of datagrams costs k2term in memory. Prints a
// markdown table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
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
constexpr double kLineCharsPerSecond = 1e9 / kCharNs;
const std::string kEsc = "\x1b";

struct options {
  bool quick = false;
  std::string k2term = K2TERM_BINARY;
};

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int free_udp_port() {
  const int f = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (f < 0 || ::bind(f, reinterpret_cast<sockaddr*>(&a), size) != 0) fail("bind");
  ::getsockname(f, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(f);
  return ntohs(a.sin_port);
}

// A logger's socket.
class logger {
 public:
  explicit logger(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      fail("connect");
    }
  }
  ~logger() { ::close(fd_); }
  void send(std::string_view datagram) const {
    (void)::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT);
  }

 private:
  int fd_;
};

long status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (in >> word) {
    if (word == key) {
      long kib = -1;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

// The radio's end of the line, answering as the bench tells it, on the measuring thread.
class answering_radio {
 public:
  explicit answering_radio(radio_line& line) : line_(line) {}

  // Reads what k2term writes until deadline_ns, answering each "KY;" with `room` and each
  // "KS;" with a speed; with stop_at_text, returns at the first KY text command with the time
  // it was read.
  std::optional<std::int64_t> serve(std::int64_t deadline_ns, const char* room, bool stop_at_text) {
    for (;;) {
      std::size_t end;
      while ((end = pending_.find(';')) != std::string::npos) {
        const std::string command = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (command == "KY") write_all(line_.master(), room, now_ns() + kSecond);
        if (command == "KS") write_all(line_.master(), "KS024;", now_ns() + kSecond);
        if (command == "MD") write_all(line_.master(), "MD3;", now_ns() + kSecond);
        // What follows the text is for the next call to answer.
        if (command.starts_with("KY ") && stop_at_text) return read_at_;
      }
      pollfd p{line_.master(), POLLIN, 0};
      const std::int64_t left = deadline_ns - now_ns();
      if (left <= 0) return std::nullopt;
      if (::poll(&p, 1, static_cast<int>(left / kMs) + 1) <= 0) continue;
      char buffer[512];
      const ssize_t got = ::read(line_.master(), buffer, sizeof buffer);
      if (got <= 0) continue;
      read_at_ = now_ns();
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  radio_line& line_;
  std::string pending_;
  std::int64_t read_at_ = 0;  // when the newest bytes were read
};

// Datagram to the first KY text on the line, rounds times; `in_hand` answers k2term's
// questions KY0 throughout, otherwise its question after each message is answered KY1 (as
// when the radio still held more than a message), so the next message must ask first. The
// radio's answers go at once, so the figures are k2term's own.
spread first_character(const options& opt, int rounds, bool in_hand) {
  radio_line line;
  const int port = free_udp_port();
  k2term_child k2(opt.k2term, line.path(), {"--keyer=127.0.0.1:" + std::to_string(port)});
  answering_radio radio(line);
  radio.serve(now_ns() + 1 * kSecond, "KY0;", false);
  logger client(port);
  std::vector<std::int64_t> samples;
  for (int r = 0; r < rounds; ++r) {
    const std::int64_t sent = now_ns();
    client.send("E");
    const auto at = radio.serve(sent + 2 * kSecond, "KY0;", true);
    if (at) samples.push_back(*at - sent);
    // The question after the text, answered as this case wants, and a quiet line again: long
    // enough that k2term, told KY1, would ask again by now (the "E" it sent has been keyed).
    radio.serve(now_ns() + 400 * kMs, in_hand ? "KY0;" : "KY1;", false);
  }
  return spread_of(samples);
}

// The same from the keyboard: CW typing on (its first key starts the sender, which asks the
// radio for room), then a key to the first KY text on the line, rounds times.
spread keyboard_first_character(const options& opt, int rounds, bool in_hand) {
  radio_line line;
  k2term_child k2(opt.k2term, line.path());
  answering_radio radio(line);
  if (!k2.wait_key_mode(now_ns() + 5 * kSecond)) throw std::runtime_error("k2term did not start");
  radio.serve(now_ns() + 500 * kMs, "KY0;", false);
  if (!k2.keys("k")) throw std::runtime_error("keyboard write failed");
  radio.serve(now_ns() + 500 * kMs, "KY0;", false);
  std::vector<std::int64_t> samples;
  for (int r = 0; r < rounds; ++r) {
    const std::int64_t typed = now_ns();
    if (!k2.keys("e")) throw std::runtime_error("keyboard write failed");
    const auto at = radio.serve(typed + 2 * kSecond, "KY0;", true);
    if (at) samples.push_back(*at - typed);
    radio.serve(now_ns() + 400 * kMs, in_hand ? "KY0;" : "KY1;", false);
  }
  return spread_of(samples);
}

// cwdaemon on its null device: datagram to its "keying event" of key-down.
std::optional<spread> cwdaemon_keying(int rounds) {
  if (!hamlib_test::find_on_path("cwdaemon")) return std::nullopt;
  const int port = free_udp_port();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_adddup2(&files, out[1], 2);
  const std::string port_text = std::to_string(port);
  const char* argv[] = {"cwdaemon", "-n", "-d", "null", "-x", "n",
                        "-s",       "50", "-y", "i",    "-p", port_text.c_str(),
                        nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "cwdaemon", &files, nullptr, const_cast<char**>(argv), environ) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_destroy(&files);
  ::close(out[1]);
  std::string seen;
  const auto wait_for_text = [&](std::string_view text, std::int64_t deadline) {
    for (;;) {
      const std::size_t at = seen.find(text);
      if (at != std::string::npos) {
        seen.erase(0, at + text.size());
        return true;
      }
      pollfd p{out[0], POLLIN, 0};
      const std::int64_t left = deadline - now_ns();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left / kMs) + 1) <= 0) return false;
      char buffer[4096];
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
  };
  std::optional<spread> result;
  if (wait_for_text("starting generator", now_ns() + 5 * kSecond)) {
    sleep_until_ns(now_ns() + 200 * kMs);
    seen.clear();
    logger client(port);
    std::vector<std::int64_t> samples;
    for (int r = 0; r < rounds; ++r) {
      const std::int64_t sent = now_ns();
      client.send("E");
      if (wait_for_text("keying event \"1\"", sent + 2 * kSecond)) {
        samples.push_back(now_ns() - sent);
      }
      wait_for_text("keying event \"0\"", now_ns() + 2 * kSecond);
      sleep_until_ns(now_ns() + 100 * kMs);
      seen.clear();
    }
    result = spread_of(samples);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  return result;
}

struct line_use {
  double seconds = 0;
  double to_radio_per_second = 0;    // characters k2term wrote
  double from_radio_per_second = 0;  // characters the radio answered
  double text_per_second = 0;        // of the first, the KY text commands
  double keyed_per_second = 0;       // characters the radio's keyer sent
  double idle_to_radio = 0;          // characters a second with nothing to send
  long rss_before_kib = 0, rss_after_kib = 0, hwm_after_kib = 0;
  int flood = 0;
};

// A 24-character message a second, at the keyer's fastest, on the paced simulated K2; then
// a flood of full datagrams, for what it costs in memory.
line_use line_and_flood(const options& opt, double seconds, int flood) {
  k2sim::server radio({.fast = false});
  auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto text = std::make_shared<std::atomic<std::uint64_t>>(0);
  radio.on_command([written, text](std::string_view command) {
    *written += command.size() + 1;
    if (command.starts_with("KY ")) *text += command.size() + 1;
  });
  radio.start();
  const int port = free_udp_port();
  line_use use;
  {
    k2term_child k2(opt.k2term, radio.slave_path(), {"--keyer=127.0.0.1:" + std::to_string(port)});
    if (!k2.wait_key_mode(now_ns() + 5 * kSecond)) throw std::runtime_error("k2term did not start");
    logger client(port);
    client.send(kEsc + "250");
    sleep_until_ns(now_ns() + kSecond);

    // Idle first: nothing to send is nothing on the line.
    std::uint64_t before = *written;
    const std::int64_t idle_from = now_ns();
    sleep_until_ns(idle_from + 3 * kSecond);
    use.idle_to_radio = static_cast<double>(*written - before) / 3.0;

    before = *written;
    const std::uint64_t text_before = *text;
    const std::uint64_t replies_before = radio.traffic().bytes_sent;
    const std::int64_t start = now_ns();
    std::size_t keyed = 0;
    std::string last_sent = radio.state().cw.sent();
    for (int m = 0; m < static_cast<int>(seconds); ++m) {
      client.send("CQ TEST DE N0CALL N0CALL");
      sleep_until_ns(start + (m + 1) * kSecond);
      const std::string sent = radio.state().cw.sent();
      // The simulator keeps the newest 1024 characters sent: count what is new.
      keyed += sent.size() >= last_sent.size() ? sent.size() - last_sent.size() : 0;
      last_sent = sent;
    }
    const double elapsed = static_cast<double>(now_ns() - start) / kSecond;
    use.seconds = elapsed;
    use.to_radio_per_second = static_cast<double>(*written - before) / elapsed;
    use.text_per_second = static_cast<double>(*text - text_before) / elapsed;
    use.from_radio_per_second =
        static_cast<double>(radio.traffic().bytes_sent - replies_before) / elapsed;
    use.keyed_per_second = static_cast<double>(keyed) / elapsed;

    client.send(kEsc + "4");
    sleep_until_ns(now_ns() + 500 * kMs);
    use.rss_before_kib = k2.rss_kib();
    const std::string full(1024, 'E');
    for (int n = 0; n < flood; ++n) {
      client.send(n % 3 == 0 ? kEsc + "h" + std::string(1000, 'x') : full);
    }
    sleep_until_ns(now_ns() + kSecond);
    use.rss_after_kib = k2.rss_kib();
    use.hwm_after_kib = status_kib(k2.pid(), "VmHWM:");
    use.flood = flood;
    client.send(kEsc + "4");
  }
  radio.stop();
  return use;
}

double ms(double ns) {
  return ns / 1e6;
}

int usage(std::FILE* to, int status) {
  std::fprintf(to,
               "usage: k2bench_keyer [--quick] [--k2term PATH]\n"
               "  the keyer port's and CW typing's first-character latency beside cwdaemon's\n"
               "  keying delay,\n"
               "  its share of the line while sending, and a flood's cost in memory\n");
  return status;
}

int run(const options& opt) {
  const int rounds = opt.quick ? 50 : 300;
  const double seconds = opt.quick ? 10 : 30;
  const int flood = opt.quick ? 20'000 : 100'000;

  const spread in_hand = first_character(opt, rounds, true);
  const spread asked = first_character(opt, rounds, false);
  const spread typed_in_hand = keyboard_first_character(opt, rounds, true);
  const spread typed_asked = keyboard_first_character(opt, rounds, false);
  const std::optional<spread> cwdaemon = cwdaemon_keying(rounds);
  const line_use use = line_and_flood(opt, seconds, flood);

  std::printf("| measure | median | p99 | n |\n|---|---|---|---|\n");
  std::printf(
      "| datagram to first KY text on the line, room answer in hand | %.3f ms | %.3f ms "
      "| %zu |\n",
      ms(in_hand.median), ms(in_hand.p99), in_hand.n);
  std::printf("| the same, asking the radio first (answered at once) | %.3f ms | %.3f ms | %zu |\n",
              ms(asked.median), ms(asked.p99), asked.n);
  std::printf(
      "| CW typing at the keyboard: a key to first KY text on the line, room answer in "
      "hand | %.3f ms | %.3f ms | %zu |\n",
      ms(typed_in_hand.median), ms(typed_in_hand.p99), typed_in_hand.n);
  std::printf("| the same, asking the radio first (answered at once) | %.3f ms | %.3f ms | %zu |\n",
              ms(typed_asked.median), ms(typed_asked.p99), typed_asked.n);
  if (cwdaemon) {
    std::printf(
        "| cwdaemon 0.10.2, null device: datagram to key-down | %.3f ms | %.3f ms | %zu |\n",
        ms(cwdaemon->median), ms(cwdaemon->p99), cwdaemon->n);
  } else {
    std::printf("| cwdaemon: not installed (package cwdaemon) | | | |\n");
  }
  std::printf(
      "\nOn the line itself: \"KY E;\" takes %.1f ms to cross at 4800 baud, a question "
      "and its answer (\"KY;\", \"KY0;\") %.1f ms plus the radio's own answer time.\n\n",
      5 * kCharNs / 1e6, 7 * kCharNs / 1e6);
  std::printf(
      "| a 24-character message a second at 50 WPM, %.0f s | characters/s | share of the "
      "line |\n|---|---|---|\n",
      use.seconds);
  std::printf("| k2term to radio | %.1f | %.1f %% |\n", use.to_radio_per_second,
              100 * use.to_radio_per_second / kLineCharsPerSecond);
  std::printf("| radio to k2term | %.1f | %.1f %% |\n", use.from_radio_per_second,
              100 * use.from_radio_per_second / kLineCharsPerSecond);
  // The text goes as fast as the radio keys it, sooner or later; the rest is the keyer's own
  // cost on the line: its speeds and its questions whether the radio has room.
  const double overhead = use.to_radio_per_second - use.text_per_second;
  std::printf("| k2term to radio, all but the text (`KS`, `KY;`) | %.1f | %.1f %% |\n", overhead,
              100 * overhead / kLineCharsPerSecond);
  std::printf("| keyed by the radio | %.1f | |\n", use.keyed_per_second);
  std::printf("| k2term to radio with nothing to send | %.1f | %.1f %% |\n", use.idle_to_radio,
              100 * use.idle_to_radio / kLineCharsPerSecond);
  std::printf("\n| flood of %d datagrams of 1 KiB (a third ESC h) | KiB |\n|---|---|\n", use.flood);
  std::printf("| VmRSS before | %ld |\n| VmRSS after | %ld |\n| VmHWM after | %ld |\n",
              use.rss_before_kib, use.rss_after_kib, use.hwm_after_kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      opt.quick = true;
    } else if (a == "--k2term" && i + 1 < argc) {
      opt.k2term = argv[++i];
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
    std::fprintf(stderr, "k2bench_keyer: %s\n", e.what());
    return 2;
  }
}
