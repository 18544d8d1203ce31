// k2bench: what the real k2term costs and how fast it answers, measured from outside the
// way an operator's machine sees it: keys on a pty keyboard, replies on a pty serial line,
// status lines on its stdout pipe, CPU and memory from /proc. Prints a markdown table with
// a PASS or MISS against each target.
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"

#ifndef K2TERM_BINARY
#define K2TERM_BINARY "k2term"
#endif
#ifndef K2BENCH_FLOOR_BINARY
#define K2BENCH_FLOOR_BINARY "k2bench_floor"
#endif

namespace {

using namespace k2bench;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::string_view kStartupCommands = "AI2;K22;PC050;UP1;RC;DS;FW00001;GT;NB;KS;";
// What a line that comes back gets: the reports, and questions only.
constexpr std::string_view kReturnCommands = "AI2;K22;FA;FB;FR;FT;MD;FW;GT;NB;KS;";

// Targets.
constexpr double kIdleCpuShare = 0.001;    // 0.1 % of one core
constexpr double kLatencyP99Ns = 200'000;  // 0.2 ms
constexpr double kBurstRate = 50'000;      // replies per second
constexpr double kLinearSpread = 1.5;      // CPU per reply, largest over smallest size
constexpr long kMemoryGrowthKib = 1024;    // "flat": within 1 MiB of the start

// The burst's reply mix: two modes and the S meter print a line each, a VFO A report is
// stored without one, as when the operator turns the knob while the radio reports.
constexpr std::string_view kBurstGroup = "MD3;BG07;FA00007040000;MD2;";
constexpr std::size_t kBurstGroupReplies = 4;
constexpr std::size_t kBurstGroupLines = 3;

struct options {
  bool quick = false;
  bool strict = false;
  std::string program = K2TERM_BINARY;
  std::string floor = K2BENCH_FLOOR_BINARY;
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

std::string us(double ns) {
  return format("%.1f µs", ns / 1e3);
}
std::string chars(double ns) {
  return format("%.3f", ns / kCharNs);
}
std::string percent(double share) {
  return format("%.4f %%", share * 100);
}
// The CPU time behind a share of a window, for shares too small to read as a percentage.
std::string cpu_in(double share, std::int64_t window_ns) {
  return format(" (%.0f µs of CPU)", share * static_cast<double>(window_ns) / 1e3);
}
std::string count(double n) {
  // Thousands apart with commas, as the brief's figures are read.
  const std::string digits = format("%.0f", n);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

struct row {
  std::string figure, measured, in_chars, target;
  std::optional<bool> pass;  // nullopt: a figure without a target
};

class report {
 public:
  void add(row r) { rows_.push_back(std::move(r)); }
  bool any_miss() const {
    return std::any_of(rows_.begin(), rows_.end(),
                       [](const row& r) { return r.pass.has_value() && !*r.pass; });
  }
  void print() const {
    std::printf("| figure | measured | in character times (2.29 ms) | target | result |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const row& r : rows_) {
      std::printf("| %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.measured.c_str(),
                  r.in_chars.empty() ? "—" : r.in_chars.c_str(),
                  r.target.empty() ? "—" : r.target.c_str(),
                  !r.pass ? "—" : (*r.pass ? "PASS" : "MISS"));
    }
  }

 private:
  std::vector<row> rows_;
};

[[noreturn]] void broken(const std::string& what) {
  throw std::runtime_error(what);
}

void expect_line(k2term_child& k2, std::string_view line, std::int64_t deadline) {
  if (!k2.skip_to_line(line, deadline)) broken("no \"" + std::string(line) + "\" line from k2term");
}

void note(const char* what) {
  std::fprintf(stderr, "k2bench: %s\n", what);
}

// Share of one core that k2term used over `window` of doing nothing.
double idle_share(k2term_child& k2, std::int64_t window) {
  const std::int64_t c0 = k2.cpu_ns();
  const std::int64_t t0 = now_ns();
  sleep_until_ns(t0 + window);
  const std::int64_t c1 = k2.cpu_ns();
  const std::int64_t t1 = now_ns();
  return static_cast<double>(c1 - c0) / static_cast<double>(t1 - t0);
}

void add_latency_row(report& out, const std::string& figure, const spread& s) {
  out.add({figure + format(", n = %zu", s.n),
           "median " + us(s.median) + ", p99 " + us(s.p99) + ", max " + us(s.max),
           chars(s.median) + " / " + chars(s.p99) + " / " + chars(s.max), "p99 < 0.2 ms",
           s.p99 < kLatencyP99Ns});
}

void add_floor_row(report& out, const std::string& figure, const spread& s) {
  out.add({figure, "median " + us(s.median) + ", p99 " + us(s.p99) + ", max " + us(s.max),
           chars(s.median) + " / " + chars(s.p99) + " / " + chars(s.max), "", std::nullopt});
}

// A program under measurement with its two ptys.
struct subject {
  k2term_child& proc;
  radio_line& line;
};

// Takes n timed samples of each subject, taking turns sample by sample so that every one
// meets the same moments of the machine; the first 20 of each warm the caches up.
std::vector<spread> take_turns(
    const std::vector<subject>& subjects, std::size_t n,
    const std::function<std::int64_t(const subject&, std::size_t)>& one) {
  std::vector<std::vector<std::int64_t>> samples(subjects.size());
  for (std::size_t i = 0; i < n + 20; ++i) {
    for (std::size_t s = 0; s < subjects.size(); ++s) {
      const std::int64_t ns = one(subjects[s], i);
      if (i >= 20) samples[s].push_back(ns);
    }
  }
  std::vector<spread> spreads;
  for (auto& v : samples) spreads.push_back(spread_of(std::move(v)));
  return spreads;
}

// From the key written to the keyboard to the command's ";" read off the line.
std::int64_t key_to_wire(const subject& s, std::size_t) {
  const std::int64_t t0 = now_ns();
  if (!s.proc.keys("s")) broken("keyboard write failed");
  const std::string got = s.line.read_until("BG;", t0 + 10 * kSecond);
  const std::int64_t t1 = now_ns();
  if (got != "BG;") broken("key s: line got \"" + got + "\", not BG;");
  return t1 - t0;
}

// A frequency typed, then Enter: from Enter written to the keyboard to the tuning command and
// the marker behind it on the line. The digits go first and are not timed, as an operator
// types them before the key that sends.
constexpr std::string_view kTypedFrequency = "14074";
constexpr std::string_view kTuneCommand = "FA00014074000;LK;";

std::int64_t enter_to_wire(const subject& s, std::size_t) {
  if (!s.proc.keys(kTypedFrequency)) broken("keyboard write failed");
  const std::int64_t t0 = now_ns();
  if (!s.proc.keys("\n")) broken("keyboard write failed");
  const std::string got = s.line.read_until(kTuneCommand, t0 + 10 * kSecond);
  const std::int64_t t1 = now_ns();
  if (got != kTuneCommand)
    broken("Enter: line got \"" + got + "\", not " + std::string(kTuneCommand));
  return t1 - t0;
}

// From the ";" of a reply written to the line to its status line on stdout. The reply's
// other characters go first, one character time ahead, as the line would deliver them.
std::int64_t reply_to_line(const subject& s, std::size_t i) {
  const bool cw = i % 2 == 0;
  const std::int64_t d = now_ns() + 10 * kSecond;
  if (!write_all(s.line.master(), cw ? "MD3" : "MD2", d)) broken("line write failed");
  sleep_until_ns(now_ns() + static_cast<std::int64_t>(kCharNs));
  const std::int64_t t0 = now_ns();
  if (!write_all(s.line.master(), ";", d)) broken("line write failed");
  const std::optional<std::string> got = s.proc.next_line(d);
  const std::int64_t t1 = now_ns();
  if (got != (cw ? "CW" : "USB")) broken("reply MD: stdout got \"" + got.value_or("") + "\"");
  return t1 - t0;
}

struct paced_result {
  std::size_t lines = 0;
  std::size_t floor_lines = 0;
  double seconds = 0;
  double cpu_share = 0;
  double floor_cpu_share = 0;
  double late_max_ns = 0;  // how far our own writes fell behind the line's clock
};

// n replies, alternately MD3; and MD2;, a character per character time on absolute
// deadlines, then an S meter reply as the end marker; counts the mode lines before it.
// The floor gets every character at the same moment on its own line, so its CPU share
// shows what the wake-ups alone cost on this machine.
paced_result line_rate(const subject& k2, const subject& floor, std::size_t n) {
  std::string stream;
  for (std::size_t i = 0; i < n; ++i) stream += i % 2 == 0 ? "MD3;" : "MD2;";
  stream += "BG99;";
  const double expected_s = static_cast<double>(stream.size()) * kCharNs / 1e9;
  const std::int64_t give_up =
      now_ns() + static_cast<std::int64_t>(expected_s * 1e9) + 60 * kSecond;
  paced_result r;
  std::optional<std::size_t> lines;
  std::thread reader([&] { lines = k2.proc.skip_to_line("S meter = 99", give_up); });
  std::thread floor_reader([&] {
    // The floor shows the end marker as one more "USB".
    while (r.floor_lines < n + 1 && floor.proc.next_line(give_up)) ++r.floor_lines;
  });
  const std::int64_t c0 = k2.proc.cpu_ns();
  const std::int64_t f0 = floor.proc.cpu_ns();
  const std::int64_t start = now_ns() + 1'000'000;
  for (std::size_t k = 0; k < stream.size(); ++k) {
    const std::int64_t at = start + std::llround(static_cast<double>(k) * kCharNs);
    sleep_until_ns(at);
    r.late_max_ns = std::max(r.late_max_ns, static_cast<double>(now_ns() - at));
    for (const subject* s : {&k2, &floor}) {
      if (!write_all(s->line.master(), std::string_view(&stream[k], 1), now_ns() + 10 * kSecond))
        broken("line write failed");
    }
  }
  reader.join();
  floor_reader.join();
  const std::int64_t end = now_ns();
  const std::int64_t c1 = k2.proc.cpu_ns();
  const std::int64_t f1 = floor.proc.cpu_ns();
  if (!lines) broken("the end marker of the paced replies never printed");
  r.lines = *lines;
  r.floor_lines = r.floor_lines > 0 ? r.floor_lines - 1 : 0;
  r.seconds = static_cast<double>(end - start) / 1e9;
  r.cpu_share = static_cast<double>(c1 - c0) / static_cast<double>(end - start);
  r.floor_cpu_share = static_cast<double>(f1 - f0) / static_cast<double>(end - start);
  return r;
}

struct burst_result {
  std::size_t replies = 0;
  std::size_t lines = 0, lines_expected = 0;
  double seconds = 0;
  double cpu_per_reply_ns = 0;
};

// Writes bytes to the line as fast as the pty takes them, from a thread of its own, while
// this thread reads stdout up to the line `last`; returns the lines before it.
std::size_t flood(k2term_child& k2, radio_line& line, const std::string& bytes,
                  std::string_view last, std::int64_t deadline) {
  bool written = false;
  std::thread writer([&] {
    constexpr std::size_t piece = 64 * 1024;
    written = true;
    for (std::size_t at = 0; at < bytes.size() && written; at += piece) {
      written = write_all(line.master(), std::string_view(bytes).substr(at, piece), deadline);
    }
  });
  const std::optional<std::size_t> lines = k2.skip_to_line(last, deadline);
  writer.join();
  if (!written) broken("the line stopped taking bytes in a flood");
  if (!lines) broken("the flood's end marker \"" + std::string(last) + "\" never printed");
  return *lines;
}

burst_result burst(k2term_child& k2, radio_line& line, std::size_t replies) {
  const std::size_t groups = replies / kBurstGroupReplies;
  std::string stream;
  stream.reserve(groups * kBurstGroup.size() + 8);
  for (std::size_t i = 0; i < groups; ++i) stream += kBurstGroup;
  stream += "BG99;";
  burst_result r;
  r.replies = groups * kBurstGroupReplies;
  r.lines_expected = groups * kBurstGroupLines;
  const std::int64_t c0 = k2.cpu_ns();
  const std::int64_t t0 = now_ns();
  r.lines = flood(k2, line, stream, "S meter = 99", t0 + 300 * kSecond);
  const std::int64_t t1 = now_ns();
  const std::int64_t c1 = k2.cpu_ns();
  r.seconds = static_cast<double>(t1 - t0) / 1e9;
  r.cpu_per_reply_ns = static_cast<double>(c1 - c0) / static_cast<double>(r.replies + 1);
  return r;
}

struct return_result {
  std::vector<std::int64_t> to_initialized;
  bool all_resumed = true;  // the return's greeting sent and a reply printed after each return
};

// Takes the device away (its name goes first, as when an adapter is pulled) and waits for
// k2term to notice.
void lose_device(k2term_child& k2, std::unique_ptr<radio_line>& line, const std::string& link) {
  ::unlink(link.c_str());
  line->hang_up();
  expect_line(k2, "Serial port lost", now_ns() + 10 * kSecond);
}

// Brings a fresh pty back under the same name and times it to "Port initialized".
std::int64_t bring_back(k2term_child& k2, std::unique_ptr<radio_line>& line,
                        const std::string& link, bool& resumed) {
  line = std::make_unique<radio_line>();
  link_atomically(line->path(), link);
  const std::int64_t t0 = now_ns();
  expect_line(k2, "Port initialized", t0 + 10 * kSecond);
  const std::int64_t t1 = now_ns();
  const std::string sent = line->read_until("KS;", now_ns() + 10 * kSecond);
  const std::int64_t d = now_ns() + 10 * kSecond;
  const bool printed = write_all(line->master(), "MD3;", d) && k2.next_line(d) == "CW";
  resumed = resumed && sent == kReturnCommands && printed;
  return t1 - t0;
}

int usage(FILE* to, int status) {
  std::fprintf(to,
               "Usage: k2bench [--quick] [--strict] [--k2term PATH] [--floor PATH]\n"
               "  --quick   fewer paced replies and shorter idle windows, for trying\n"
               "  --strict  exit 1 when a figure misses its target\n"
               "  --k2term  the program to measure (default %s)\n"
               "  --floor   the bare relay timed beside it (default %s)\n",
               K2TERM_BINARY, K2BENCH_FLOOR_BINARY);
  return status;
}

int run(const options& opt) {
  const std::int64_t idle_window = (opt.quick ? 2 : 10) * kSecond;
  const std::size_t latency_n = opt.quick ? 1000 : 2000;
  const std::size_t paced_n = opt.quick ? 1000 : 10000;
  const std::vector<std::size_t> burst_sizes =
      opt.quick ? std::vector<std::size_t>{10'000, 100'000}
                : std::vector<std::size_t>{10'000, 100'000, 1'000'000};
  const std::size_t returns = opt.quick ? 3 : 5;
  constexpr std::size_t garbage_mib = 64;

  char dir_template[] = "/tmp/k2bench.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) broken("mkdtemp failed");
  const std::filesystem::path dir = dir_template;
  const std::string link = (dir / "radio").string();
  struct cleanup {
    std::filesystem::path d;
    ~cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } remove_dir{dir};

  auto line = std::make_unique<radio_line>();
  link_atomically(line->path(), link);
  k2term_child k2(opt.program, link);
  report out;

  expect_line(k2, "Port initialized", now_ns() + 10 * kSecond);
  if (line->read_until("KS;", now_ns() + 10 * kSecond) != kStartupCommands)
    broken("k2term did not send its start-up commands");
  if (!k2.wait_key_mode(now_ns() + 10 * kSecond)) broken("k2term never switched to key mode");
  const long rss_start = k2.rss_kib();

  note("idle CPU");
  const double idle = idle_share(k2, idle_window);
  out.add({format("idle CPU over %" PRId64 " s after start-up", idle_window / kSecond),
           percent(idle) + " of a core" + cpu_in(idle, idle_window), "", "< 0.1 %",
           idle < kIdleCpuShare});

  // The floor runs beside k2term on ptys of its own for the round trips and the line rate.
  radio_line floor_line;
  auto floor = std::make_unique<k2term_child>(opt.floor, floor_line.path());
  expect_line(*floor, "ready", now_ns() + 10 * kSecond);
  if (!floor->wait_key_mode(now_ns() + 10 * kSecond)) broken("the floor relay never started");
  const std::vector<subject> both{{k2, *line}, {*floor, floor_line}};
  note("key to wire");
  const std::vector<spread> keys = take_turns(both, latency_n, key_to_wire);
  note("typed frequency to wire");
  const std::vector<spread> enters = take_turns(both, latency_n, enter_to_wire);
  note("reply to line");
  const std::vector<spread> replies = take_turns(both, latency_n, reply_to_line);
  line->drain();
  floor_line.drain();
  add_latency_row(out, "key to wire: \"s\" on the keyboard to \"BG;\" on the line", keys[0]);
  add_floor_row(out, "— the same through a bare relay (k2bench_floor), taking turns", keys[1]);
  add_latency_row(out,
                  "key to wire, typed frequency: Enter after \"14074\" to \"FA00014074000;LK;\" "
                  "on the line",
                  enters[0]);
  add_floor_row(out, "— the same through a bare relay (k2bench_floor), taking turns", enters[1]);
  add_latency_row(out, "reply to line: \";\" of \"MD3;\"/\"MD2;\" to \"CW\"/\"USB\" on stdout",
                  replies[0]);
  add_floor_row(out, "— the same through a bare relay (k2bench_floor), taking turns", replies[1]);

  note("replies at line rate");
  const paced_result paced = line_rate(both[0], both[1], paced_n);
  floor.reset();
  const std::size_t lost = paced.lines <= paced_n ? paced_n - paced.lines : 0;
  out.add(
      {format("replies lost at line rate: %s of MD3;/MD2; in %.1f s (our pacing late by "
              "at most %.0f µs)",
              count(static_cast<double>(paced_n)).c_str(), paced.seconds, paced.late_max_ns / 1e3),
       format("%zu lost, %zu lines", lost, paced.lines), "", "0 lost", paced.lines == paced_n});
  out.add({"CPU at line rate (109 replies/s, a wake-up per character)",
           percent(paced.cpu_share) + " of a core", "", "", std::nullopt});
  out.add({"— the bare relay on the same characters at the same moments",
           percent(paced.floor_cpu_share) + format(" of a core (%zu lines)", paced.floor_lines), "",
           "", std::nullopt});

  note("bursts");
  std::vector<burst_result> bursts;
  for (const std::size_t n : burst_sizes) bursts.push_back(burst(k2, *line, n));
  const long rss_burst = k2.rss_kib();
  const burst_result& big = bursts.back();
  const double rate = static_cast<double>(big.replies) / big.seconds;
  out.add({format("burst rate, %s replies of the mix %.*s at pty speed",
                  count(static_cast<double>(big.replies)).c_str(),
                  static_cast<int>(kBurstGroup.size()), kBurstGroup.data()),
           count(rate) + " replies/s, " + us(big.cpu_per_reply_ns) + " CPU per reply", "",
           "> 50,000 replies/s", rate > kBurstRate});
  std::string per_size;
  bool none_lost = true;
  double lo = bursts.front().cpu_per_reply_ns, hi = lo;
  for (const burst_result& b : bursts) {
    per_size += (per_size.empty() ? "" : ", ") + count(static_cast<double>(b.replies)) + ": " +
                us(b.cpu_per_reply_ns);
    lo = std::min(lo, b.cpu_per_reply_ns);
    hi = std::max(hi, b.cpu_per_reply_ns);
    none_lost = none_lost && b.lines == b.lines_expected;
  }
  out.add({"burst CPU per reply by size (linear: constant per reply)",
           per_size + format(" (largest/smallest %.2f)", hi / lo), "",
           format("within ×%.1f", kLinearSpread), hi / lo <= kLinearSpread});
  std::string lines_seen;
  for (const burst_result& b : bursts)
    lines_seen += (lines_seen.empty() ? "" : ", ") + count(static_cast<double>(b.lines)) + "/" +
                  count(static_cast<double>(b.lines_expected));
  out.add({"burst status lines printed / due", lines_seen, "", "all", none_lost});

  note("64 MiB without a \";\"");
  const std::string mib(1 << 20, 'A');
  std::string garbage;
  garbage.reserve(garbage_mib * mib.size() + 8);
  for (std::size_t i = 0; i < garbage_mib; ++i) garbage += mib;
  garbage += ";MD3;";  // the ";" ends the noise; the reply after it must show
  const std::int64_t g0 = now_ns();
  const std::size_t before_cw = flood(k2, *line, garbage, "CW", g0 + 300 * kSecond);
  const double garbage_s = static_cast<double>(now_ns() - g0) / 1e9;
  const long rss_garbage = k2.rss_kib();
  garbage.clear();
  garbage.shrink_to_fit();

  const auto rss_ok = [&](long kib) { return kib >= 0 && kib - rss_start <= kMemoryGrowthKib; };
  out.add({"VmRSS at start", format("%ld KiB", rss_start), "", "", std::nullopt});
  out.add({format("VmRSS after the bursts (%s replies in all)", count(static_cast<double>([&] {
                                                                  std::size_t s = 0;
                                                                  for (const auto& b : bursts)
                                                                    s += b.replies;
                                                                  return s;
                                                                }()))
                                                                    .c_str()),
           format("%ld KiB (%+ld)", rss_burst, rss_burst - rss_start), "", "≤ start + 1 MiB",
           rss_ok(rss_burst)});
  out.add({format("VmRSS after %zu MiB without a \";\" (%.1f s), then \";MD3;\" prints CW",
                  garbage_mib, garbage_s),
           format("%ld KiB (%+ld), CW %s", rss_garbage, rss_garbage - rss_start,
                  before_cw == 0 ? "printed" : "printed after other lines"),
           "", "≤ start + 1 MiB, CW printed", rss_ok(rss_garbage) && before_cw == 0});

  note("lost device");
  lose_device(k2, line, link);
  const double lost_idle = idle_share(k2, idle_window);
  out.add({format("CPU while the device is gone, over %" PRId64 " s", idle_window / kSecond),
           percent(lost_idle) + " of a core" + cpu_in(lost_idle, idle_window), "", "< 0.1 %",
           lost_idle < kIdleCpuShare});
  return_result back;
  back.to_initialized.push_back(bring_back(k2, line, link, back.all_resumed));
  for (std::size_t i = 1; i < returns; ++i) {
    lose_device(k2, line, link);
    // Spread the returns over the retry second, so the median is not one phase of it.
    const std::int64_t lost_at = now_ns();
    sleep_until_ns(lost_at + 3 * kSecond / 2 +
                   static_cast<std::int64_t>(i) * kSecond / static_cast<std::int64_t>(returns));
    back.to_initialized.push_back(bring_back(k2, line, link, back.all_resumed));
  }
  const spread ret = spread_of(back.to_initialized);
  out.add({format("device back (symlink repointed at a new pty) to \"Port initialized\", "
                  "%zu returns",
                  ret.n),
           format("median %.0f ms, max %.0f ms", ret.median / 1e6, ret.max / 1e6), "", "",
           std::nullopt});
  out.add({"after each return: the reports and the questions sent, a reply printed",
           back.all_resumed ? "yes" : "no", "", "yes", back.all_resumed});

  if (!k2.keys("\x1bx")) broken("keyboard write failed");
  expect_line(k2, "Program exit", now_ns() + 10 * kSecond);
  const std::optional<int> st = k2.wait_exit(now_ns() + 10 * kSecond);
  const bool clean = st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
  out.add({"ESC x at the end: \"Program exit\", status 0", clean ? "yes" : "no", "", "yes", clean});

  utsname u{};
  ::uname(&u);
  char date[64];
  const std::time_t t = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&t));
  std::printf("k2bench%s: %s, nproc %ld, %s %s, %s\n\n", opt.quick ? " --quick" : "", date,
              ::sysconf(_SC_NPROCESSORS_ONLN), u.sysname, u.release, opt.program.c_str());
  out.print();
  const double per_s = 1e9 / kCharNs;
  const double mix_chars =
      static_cast<double>(kBurstGroup.size()) / static_cast<double>(kBurstGroupReplies);
  std::printf(
      "\nThe line's own limits: one character %.4f ms, at most %.1f characters/s; "
      "%.1f \"MD3;\" replies/s (4 characters, so %s replies take %.1f s); "
      "the burst mix averages %.2f characters, %.1f replies/s. The burst ran %.0f times "
      "faster than the line can deliver that mix.\n",
      kCharNs / 1e6, per_s, per_s / 4, count(static_cast<double>(paced_n)).c_str(),
      static_cast<double>(paced_n) * 4 * kCharNs / 1e9, mix_chars, per_s / mix_chars,
      rate / (per_s / mix_chars));
  const bool miss = out.any_miss();
  std::printf("\n%s\n", miss ? "Some figures MISS their targets." : "Every target met.");
  return miss && opt.strict ? 1 : 0;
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
      opt.program = argv[++i];
    } else if (a == "--floor" && i + 1 < argc) {
      opt.floor = argv[++i];
    } else if (a == "--help") {
      return usage(stdout, 0);
    } else {
      return usage(stderr, 2);
    }
  }
  try {
    return run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "k2bench: %s\n", e.what());
    return 2;
  }
}
