// A minute of heavy use: the real k2term against the simulated K2 with the line at full speed,
// an operator hammering the keys and another one turning the radio's knob. Afterwards every
// reply the radio sent must have shown up as the lines it calls for, no line may be torn or
// made up, memory must not have grown, and ESC x must still end the program cleanly.
//
// K2TEST_SOAK_SECONDS sets another length: CI runs the full minute once and a shorter soak in
// its sanitizer builds, which check the same things on less traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rig.h"
#include "sim/radio.h"
#include "sim/random_source.h"
#include "sim/server.h"

namespace {

using k2rig::clock;
using k2rig::describe;
using k2rig::in;
using k2rig::k2term_process;

constexpr std::chrono::seconds kSoakLength{60};
constexpr std::uint64_t kSeed = 0x4B32'50A4;
// One key or one touch of the radio per tick: 500 events a second, far above any operator.
constexpr std::chrono::milliseconds kTick{2};
// How far the program's output may fall behind what it was sent before the soak waits for it:
// a flood is fine, but the test's own queues must stay bounded.
constexpr std::size_t kBacklogLines = 4000;
// Memory is judged from the end of a warm-up: a sanitizer's shadow memory grows with the heap
// during the first seconds and then stays put, while a leak keeps growing to the end. A soak
// shorter than twice the warm-up is judged on its second half.
constexpr std::chrono::seconds kWarmUp{10};
constexpr long kRssGrowthLimitKiB = 2048;
// Unlike anything the simulated S meter (0 to 10) reports, so it marks the end of the traffic.
constexpr std::string_view kSentinelReply = "BG77;";
constexpr std::string_view kSentinelLine = "S meter = 77";

struct key {
  std::string_view bytes;
  int weight;
};
// The whole key table except ESC x, tuning most often, plus keys that must do nothing.
constexpr key kKeys[] = {
    {"\x1b[C", 12}, {"\x1b[D", 12}, {"\x1b[A", 4}, {"\x1b[B", 4}, {"\x1bOP", 6}, {"f", 4}, {"s", 6},
    {"B", 2},       {"b", 2},       {"l", 2},      {"u", 2},      {"c", 2},      {"y", 2}, {"r", 4},
    {"7", 1},       {"Q", 1},       {"\x04", 1},   {"\xe9", 1},   {" ", 1},
};

const char* mode_name(int code) {
  switch (code) {
    case 1:
      return "LSB";
    case 2:
      return "USB";
    case 3:
      return "CW";
    case 6:
      return "RTTY";
    case 7:
      return "CW Reverse";
    case 9:
      return "RTTY Reverse";
    default:
      return nullptr;
  }
}

std::optional<int> leading_int(std::string_view text) {
  int value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// What each reply must make the program print, worked out from the replies alone in the order
// the radio sent them. A unit is one line, or a whole display, each line with its '\n'.
class expected_output {
 public:
  void take(std::string_view reply) {
    ++replies;
    if (reply.ends_with(';')) reply.remove_suffix(1);
    if (reply.size() < 2) return;
    const std::string_view word = reply.substr(0, 2);
    const std::string_view data = reply.substr(2, 100);
    ++per_word[std::string(word)];
    if (word == "FA") fa = data;
    if (word == "FB") fb = data;
    if (word == "FR") fr = data;
    if (word == "FT") {
      ft = data;
      units.push_back(display());
      lines += count_lines(units.back());
    }
    if (word == "MD") add(mode_name(leading_int(data).value_or(0)));
    if (word == "FW") {
      if (const auto hz = leading_int(data.substr(0, 4))) add(std::to_string(*hz) + " Hz filter");
    }
    if (word == "BG") {
      if (const auto s = leading_int(data)) add("S meter = " + std::to_string(*s));
    }
  }

  std::vector<std::string> units;
  std::size_t lines = 0;
  std::uint64_t replies = 0;
  std::map<std::string, std::uint64_t> per_word;

 private:
  static std::size_t count_lines(const std::string& unit) {
    return static_cast<std::size_t>(std::count(unit.begin(), unit.end(), '\n'));
  }
  void add(const std::string& line) {
    units.push_back(line + '\n');
    ++lines;
  }
  void add(const char* line) {
    if (line) add(std::string(line));
  }

  // The digits from 10 MHz down to 10 Hz, as kHz with two decimals.
  static std::optional<std::string> khz(const std::string& hz) {
    if (hz.size() < 8) return std::nullopt;
    const std::string cut = hz.substr(3, 7);
    if (cut.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int ten_hz = std::stoi(cut);
    const int hundredths = ten_hz % 100;
    return std::to_string(ten_hz / 100) + (hundredths < 10 ? ".0" : ".") +
           std::to_string(hundredths);
  }

  std::string display() const {
    if (fa.empty() || fb.empty()) return "\n";
    const auto a = khz(fa), b = khz(fb);
    std::string out;
    auto line = [&](const std::optional<std::string>& f, const char* vfo_role) {
      if (f) out += *f + " Khz. VFO " + vfo_role + '\n';
    };
    if (fr == ft) {
      if (ft == "0") line(a, "A Receive and transmit");
      if (ft == "1") line(b, "B Receive and transmit");
    } else if (ft == "0") {
      line(a, "A Transmit ");
      line(b, "B Receive ");
    } else if (ft == "1") {
      line(a, "A Receive ");
      line(b, "B Transmit ");
    }
    return out + '\n';
  }

  std::string fa, fb, fr, ft;
};

enum class kind { display_line, empty, mode, filter, s_meter, band_up, band_down, unknown };

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

kind classify(std::string_view line) {
  if (line.empty()) return kind::empty;
  if (line == "Band UP") return kind::band_up;
  if (line == "Band DOWN") return kind::band_down;
  for (int code : {1, 2, 3, 6, 7, 9})
    if (line == mode_name(code)) return kind::mode;
  if (line.ends_with(" Hz filter") && all_digits(line.substr(0, line.size() - 10)))
    return kind::filter;
  if (line.starts_with("S meter = ") && all_digits(line.substr(10))) return kind::s_meter;
  const auto khz_end = line.find(" Khz. VFO ");
  const auto point = line.find('.');
  if (khz_end != std::string_view::npos && point != std::string_view::npos &&
      point + 3 == khz_end && all_digits(line.substr(0, point)) &&
      all_digits(line.substr(point + 1, 2))) {
    const std::string_view role = line.substr(khz_end + 10);
    for (std::string_view r : {"A Receive and transmit", "B Receive and transmit", "A Transmit ",
                               "B Receive ", "A Receive ", "B Transmit "})
      if (role == r) return kind::display_line;
  }
  return kind::unknown;
}

// kSoakLength, or K2TEST_SOAK_SECONDS when it is set: a whole number of seconds from 1 to a
// day. Anything else is a mistake in the caller's setup, not a reason to soak some other way.
std::optional<std::chrono::seconds> soak_length() {
  const char* text = std::getenv("K2TEST_SOAK_SECONDS");
  if (text == nullptr) return kSoakLength;
  const std::string_view digits(text);
  const auto seconds = leading_int(digits);
  if (!seconds || !all_digits(digits) || *seconds < 1 || *seconds > 86400) return std::nullopt;
  return std::chrono::seconds(*seconds);
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string field; status >> field;) {
    if (field == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

TEST(K2termSoak, AMinuteAtFullSpeedLosesNothingTearsNothingAndKeepsMemoryFlat) {
  const auto length = soak_length();
  ASSERT_TRUE(length) << "K2TEST_SOAK_SECONDS must be a whole number of seconds from 1 to 86400, "
                         "not \""
                      << std::getenv("K2TEST_SOAK_SECONDS") << "\"";
  const std::chrono::seconds warm_up = std::min(kWarmUp, *length / 2);
  k2sim::server sim(k2sim::server_options{.fast = true, .seed = kSeed, .spin = false});

  std::mutex mu;
  std::condition_variable cv;
  expected_output expected;
  std::uint64_t band_up_commands = 0;
  sim.on_reply([&](std::string_view reply) {
    std::lock_guard lock(mu);
    expected.take(reply);
  });
  sim.on_command([&](std::string_view command) {
    if (command != "SW01") return;
    std::lock_guard lock(mu);
    ++band_up_commands;
    cv.notify_all();
  });
  sim.start();

  // AddressSanitizer holds freed blocks back in a quarantine whose pages count as resident and
  // creep upward for minutes; without it, the resident size is the program's own again. Other
  // builds ignore the setting.
  k2rig::process_options options;
  options.args = {sim.slave_path()};
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                 "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
  k2term_process k2(options);
  ASSERT_TRUE(k2.wait_for_key_mode(in())) << k2.stdout_text() << k2.stderr_text();
  // The start-up's answers are in: the filter line, after the display from UP1.
  ASSERT_TRUE(k2.wait_for_line_matching(
      [](const std::string& l) { return classify(l) == kind::filter; }, in()))
      << k2.stdout_text();
  const long rss_start = rss_kib(k2.pid());
  ASSERT_GT(rss_start, 0);

  k2sim::random_source random(kSeed);
  int total_weight = 0;
  for (const key& k : kKeys) total_weight += k.weight;
  std::map<std::string_view, std::uint64_t> keys_sent;
  std::uint64_t keys_total = 0, touches = 0;
  std::size_t keyboard_lines = 0;  // at least this many lines from the keys themselves

  auto send_key = [&](std::string_view bytes) {
    k2.send_keys(bytes);
    ++keys_sent[bytes];
    ++keys_total;
    if (bytes == "B" || bytes == "b" || bytes == "\x1bOP") ++keyboard_lines;
  };
  // The operator at the radio: mostly its own random touches, now and then split on or off,
  // the other VFO to receive on, or an S-meter reading asked for.
  auto touch_radio = [&] {
    const auto roll = random.between(0, 99);
    sim.operate([roll](k2sim::radio& r) -> std::string {
      if (roll < 85) return r.spin();
      if (roll < 90) return r.execute(r.state().transmit_vfo == 0 ? "FT1" : "FT0");
      if (roll < 95) return r.execute(r.state().receive_vfo == 0 ? "FR1" : "FR0");
      return r.execute("BG");
    });
    ++touches;
  };

  const auto warm = clock::now() + warm_up;
  const auto end = clock::now() + *length;
  long rss_warm = -1;
  for (auto tick = clock::now(); tick < end; tick += kTick) {
    std::this_thread::sleep_until(tick);
    if (rss_warm < 0 && tick >= warm) rss_warm = rss_kib(k2.pid());
    if (random.between(0, 1) == 0) {
      auto pick = random.between(0, total_weight - 1);
      for (const key& k : kKeys) {
        if ((pick -= k.weight) < 0) {
          send_key(k.bytes);
          break;
        }
      }
    } else {
      touch_radio();
    }
    std::size_t owed = 0;
    {
      std::lock_guard lock(mu);
      owed = expected.lines + keyboard_lines;
    }
    if (owed > kBacklogLines) {
      ASSERT_TRUE(k2.wait_for_line_matching([](const std::string&) { return true; },
                                            in(std::chrono::seconds(60)), owed - kBacklogLines))
          << "k2term stopped printing";
    }
  }

  // Drain in order. The last key's command reaching the radio means every key before it was
  // taken and its command answered; the sentinel then queues behind every answer.
  send_key("B");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_until(lock, in(std::chrono::seconds(60)),
                              [&] { return band_up_commands == keys_sent["B"]; }))
        << band_up_commands << " of " << keys_sent["B"] << " band-up commands arrived";
  }
  sim.send_raw(std::string(kSentinelReply));
  ASSERT_TRUE(k2.wait_for_line(kSentinelLine, in(std::chrono::seconds(60))))
      << "the output never caught up";
  const long rss_end = rss_kib(k2.pid());

  k2.send_keys("\x1bx");
  const k2rig::exit_status status = k2.wait_exit(in());
  sim.stop();
  EXPECT_TRUE(status.exited && status.code == 0) << describe(status);
  EXPECT_TRUE(k2rig::same_settings(k2.keyboard_settings(), k2.keyboard_settings_at_start()))
      << describe(k2.keyboard_settings());
  EXPECT_EQ(k2.stderr_text(), "");

  const std::vector<std::string> lines = k2.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"", "Program Start", "Port initialized"}));
  EXPECT_EQ(lines.back(), "Program exit");
  EXPECT_TRUE(k2.stdout_text().ends_with("Program exit\n"));

  // Cut the output into units as the program writes them: single lines and whole displays.
  std::vector<std::string> units;
  std::vector<kind> unit_kinds;
  std::map<kind, std::uint64_t> printed;
  std::vector<std::string> torn;
  std::string display;
  for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
    const kind k = classify(lines[i]);
    ++printed[k];
    if (k == kind::display_line || k == kind::empty) {
      display += lines[i] + '\n';
      if (k == kind::empty) {
        units.push_back(std::exchange(display, {}));
        unit_kinds.push_back(kind::empty);
      }
      continue;
    }
    if (!display.empty() || k == kind::unknown)
      torn.push_back("line " + std::to_string(i) + ": \"" + lines[i] + "\"");
    units.push_back(lines[i] + '\n');
    unit_kinds.push_back(k);
  }
  if (!display.empty()) torn.push_back("display without its end: " + display);
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn or unknown, first " << torn.front();

  // The radio's units must all be there in the order sent; what is left over can only be the
  // keys' own lines and displays.
  std::size_t matched = 0;
  std::uint64_t extra_displays = 0, band_up = 0, band_down = 0;
  std::vector<std::string> unaccounted;
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (matched < expected.units.size() && units[u] == expected.units[matched]) {
      ++matched;
    } else if (unit_kinds[u] == kind::empty) {
      ++extra_displays;
    } else if (unit_kinds[u] == kind::band_up) {
      ++band_up;
    } else if (unit_kinds[u] == kind::band_down) {
      ++band_down;
    } else {
      unaccounted.push_back(units[u]);
    }
  }
  EXPECT_EQ(matched, expected.units.size())
      << "first missing: \"" << (matched < expected.units.size() ? expected.units[matched] : "")
      << "\"";
  EXPECT_TRUE(unaccounted.empty())
      << unaccounted.size() << " lines no reply called for, first " << unaccounted.front();
  EXPECT_EQ(extra_displays, keys_sent["\x1bOP"]);
  EXPECT_EQ(band_up, keys_sent["B"]);
  EXPECT_EQ(band_down, keys_sent["b"]);

  EXPECT_LE(rss_end - rss_warm, kRssGrowthLimitKiB)
      << "VmRSS " << rss_start << " KiB at start, " << rss_warm << " KiB after the warm-up, "
      << rss_end << " KiB at the end";

  std::cout << "soak: " << length->count() << " s, " << expected.replies << " replies (MD "
            << expected.per_word["MD"] << ", FW " << expected.per_word["FW"] << ", BG "
            << expected.per_word["BG"] << ", FT " << expected.per_word["FT"] << ", FA "
            << expected.per_word["FA"] << "), sim counted " << sim.traffic().replies_sent << "; "
            << lines.size() << " lines (" << printed[kind::display_line] << " VFO, "
            << printed[kind::empty] << " display ends, " << printed[kind::mode] << " mode, "
            << printed[kind::filter] << " filter, " << printed[kind::s_meter] << " S meter, "
            << band_up + band_down << " band); " << keys_total << " keys (" << keys_sent["\x1bOP"]
            << " F1), " << touches << " touches; VmRSS " << rss_start << " KiB at start, "
            << rss_warm << " warm, " << rss_end << " at the end\n";
}

}  // namespace
