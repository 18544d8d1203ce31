// Whatever the radio's line delivers, the receive path must frame it into bounded replies,
// keep the reply store bounded, and print nothing but whole lines of the known kinds.
//
// The input is the byte stream of the line. It goes into a pipe whose write end is then
// closed, and a serial_line drains it with next_reply exactly as the receive thread does
// until the line reads as lost, so poll, read and the buffering between read and framing are
// exercised too. Each reply is dispatched with on_reply, followed by a frequency display and
// an S-meter reading, as a key press or an arriving reply would cause at any time.
//
// Next to the generic checks a small reference model runs alongside: it frames the bytes
// on its own, keeps its own copy of the reply store and predicts every printed line. Any
// difference is a failure, so a target that frames or dispatches nothing cannot pass.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/console.h"
#include "controller/controller.h"
#include "controller/status_display.h"
#include "controller/terminal_mode.h"
#include "fuzz_check.h"
#include "line/reply_framer.h"
#include "line/serial_line.h"

namespace {

using namespace k2term;

// An input larger than this would fill the pipe before anything drains it. run-fuzzers
// caps inputs far below; this only keeps a hand-fed file from hanging the run.
constexpr std::size_t max_input = 32 * 1024;

constexpr std::size_t max_data = 100;

struct framed {
  std::string text;
  bool cut;
};

// The replies a line carrying these bytes holds: the pieces before each ";", NULs taken
// out, and cut to the framer's length. Bytes after the last ";" are a reply still arriving.
std::vector<framed> expected_replies(const std::uint8_t* data, std::size_t size) {
  std::vector<framed> replies;
  std::string piece;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == ';') {
      std::string clean;
      for (const char c : piece) {
        if (c != '\0') clean.push_back(c);
      }
      const bool cut = clean.size() > reply_framer::max_reply;
      replies.push_back({clean.substr(0, reply_framer::max_reply), cut});
      piece.clear();
    } else {
      piece.push_back(static_cast<char>(data[i]));
    }
  }
  return replies;
}

// What formatted int input makes of text: leading C white space, an optional sign, then
// decimal digits; nothing when no digit follows or the value does not fit an int.
std::optional<int> formatted_int(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || !fuzz::is_digit(text[i])) return std::nullopt;
  long long value = 0;
  for (; i < text.size() && fuzz::is_digit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// A frequency report in kHz with two decimals, as the display shows it: the digits from
// 10 MHz down to 10 Hz. Written as text, not through floating point, so that a rounding
// slip in the program shows up as a difference.
std::optional<std::string> shown_khz(const std::string& hz) {
  if (hz.size() < 8) return std::nullopt;
  const std::string digits = hz.substr(3, 7);
  for (const char c : digits) {
    if (!fuzz::is_digit(c)) return std::nullopt;
  }
  std::string whole = digits.substr(0, 5);
  std::string fraction = digits.substr(5);
  fraction.resize(2, '0');
  while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
  return whole + "." + fraction;
}

const char* mode_name(int mode) {
  switch (mode) {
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

// The reply store, each word with its field.
struct field_ref {
  const char* word;
  std::string reply_store::*field;
};
constexpr std::array<field_ref, 21> fields = {{
    {"AN", &reply_store::AN}, {"BG", &reply_store::BG}, {"FA", &reply_store::FA},
    {"FB", &reply_store::FB}, {"FR", &reply_store::FR}, {"FT", &reply_store::FT},
    {"FW", &reply_store::FW}, {"GT", &reply_store::GT}, {"IF", &reply_store::IF},
    {"KS", &reply_store::KS}, {"KY", &reply_store::KY}, {"LK", &reply_store::LK},
    {"MD", &reply_store::MD}, {"NB", &reply_store::NB}, {"PA", &reply_store::PA},
    {"PC", &reply_store::PC}, {"PS", &reply_store::PS}, {"RA", &reply_store::RA},
    {"RT", &reply_store::RT}, {"SQ", &reply_store::SQ}, {"XT", &reply_store::XT},
}};

struct model {
  std::array<std::string, fields.size()> store;

  const std::string& get(const char* word) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (std::string_view(fields[i].word) == word) return store[i];
    }
    __builtin_trap();
  }

  std::string display() const {
    const std::string& fa = get("FA");
    const std::string& fb = get("FB");
    const std::string& fr = get("FR");
    const std::string& ft = get("FT");
    std::string lines;
    if (!fa.empty() && !fb.empty()) {
      const auto a = shown_khz(fa);
      const auto b = shown_khz(fb);
      if (fr == ft) {
        if (ft == "0" && a) lines += *a + " Khz. VFO A Receive and transmit\n";
        if (ft == "1" && b) lines += *b + " Khz. VFO B Receive and transmit\n";
      } else if (ft == "0") {
        if (a) lines += *a + " Khz. VFO A Transmit \n";
        if (b) lines += *b + " Khz. VFO B Receive \n";
      } else if (ft == "1") {
        if (a) lines += *a + " Khz. VFO A Receive \n";
        if (b) lines += *b + " Khz. VFO B Transmit \n";
      }
    }
    return lines + "\n";
  }

  std::string meter() const {
    const auto s = formatted_int(get("BG"));
    return s ? "S meter = " + std::to_string(*s) + "\n" : std::string();
  }

  // Stores reply as the dispatcher should and returns the lines it should print.
  std::string dispatch(const std::string& reply) {
    if (reply.size() < 2) return {};
    const std::string word = reply.substr(0, 2);
    const std::string data = reply.substr(2, max_data);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (word != fields[i].word) continue;
      if (word == "FW") {
        store[i] = data.substr(0, 4);
        const auto width = formatted_int(store[i]);
        return width ? std::to_string(*width) + " Hz filter\n" : std::string();
      }
      store[i] = data;
      if (word == "FT") return display();
      if (word == "BG") return meter();
      if (word == "MD") {
        const auto mode = formatted_int(data);
        const char* name = mode ? mode_name(*mode) : nullptr;
        return name ? std::string(name) + "\n" : std::string();
      }
      return {};
    }
    return {};
  }
};

void check_reply_text(const std::string& text) {
  FUZZ_CHECK(text.size() <= reply_framer::max_reply);
  FUZZ_CHECK(text.find(';') == std::string::npos);
  FUZZ_CHECK(text.find('\0') == std::string::npos);
}

void check_store(const controller& ctl, const model& ref) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& value = ctl.store.*fields[i].field;
    FUZZ_CHECK(value.size() <= (std::string_view(fields[i].word) == "FW" ? 4 : max_data));
    FUZZ_CHECK(value == ref.store[i]);
  }
}

// Whatever on_reply printed: whole lines, each of a known kind, and any frequency lines
// grouped into displays that end with their empty line.
void check_dispatch_output(const std::string& text) {
  const std::vector<std::string> lines = fuzz::whole_lines(text);
  std::vector<std::string> display;
  for (const std::string& line : lines) {
    if (fuzz::is_frequency_line(line) || line.empty()) {
      display.push_back(line);
      if (line.empty()) {
        fuzz::check_display(display);
        display.clear();
      }
      continue;
    }
    FUZZ_CHECK(display.empty());  // a display's lines come out together
    FUZZ_CHECK(fuzz::is_mode_line(line) || fuzz::is_filter_line(line) || fuzz::is_meter_line(line));
  }
  FUZZ_CHECK(display.empty());
}

// Frames the bytes with a bare framer, byte by byte, and holds it to the same replies the
// reference expects, with their cut flags, in bounded memory.
void check_framer(const std::uint8_t* data, std::size_t size, const std::vector<framed>& want) {
  reply_framer framer;
  std::size_t next = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const bool ended = framer.take(data[i]);
    FUZZ_CHECK(ended == (data[i] == ';'));
    // The text being gathered is held in the same string: it must stay bounded whatever
    // the line sends, not grow with a reply that never ends.
    FUZZ_CHECK(framer.text().capacity() <= 4 * reply_framer::max_reply);
    if (!ended) continue;
    FUZZ_CHECK(next < want.size());
    check_reply_text(framer.text());
    FUZZ_CHECK(framer.text() == want[next].text);
    FUZZ_CHECK(framer.was_cut() == want[next].cut);
    ++next;
  }
  FUZZ_CHECK(next == want.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) size = max_input;
  const std::vector<framed> want = expected_replies(data, size);
  check_framer(data, size, want);

  int line[2];
  FUZZ_CHECK(::pipe2(line, O_CLOEXEC) == 0);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(line[1], data + written, size - written);
    FUZZ_CHECK(n > 0);
    written += static_cast<std::size_t>(n);
  }
  ::close(line[1]);  // the radio goes away once it has said all this

  // The line owns the pipe's read end from here, and closes it once the line is lost.
  serial_line serial("fuzz-line", greeting());
  serial.adopt(line[0]);
  console screen;
  terminal_mode terminal;
  controller ctl(serial, screen, terminal);
  fuzz::output_tap out;
  screen.redirect(out.stream);
  model ref;

  std::size_t next = 0;
  for (;;) {
    const std::optional<std::string_view> got = serial.next_reply();
    if (!got) break;
    const std::string reply(*got);
    check_reply_text(reply);
    FUZZ_CHECK(next < want.size());
    FUZZ_CHECK(reply == want[next].text);
    ++next;

    ctl.on_reply(reply);
    const std::string printed = out.fresh();
    check_dispatch_output(printed);
    FUZZ_CHECK(printed == ref.dispatch(reply));
    check_store(ctl, ref);

    ctl.show_vfos();
    const std::string display = out.fresh();
    fuzz::check_display(fuzz::whole_lines(display));
    FUZZ_CHECK(display == ref.display());

    std::string meter;
    {
      const std::lock_guard<std::mutex> lock(ctl.store.guard);
      meter = reply_lines_locked(ctl.store, "BG");
    }
    const std::vector<std::string> meter_lines = fuzz::whole_lines(meter);
    FUZZ_CHECK(meter_lines.size() <= 1);
    if (!meter_lines.empty()) FUZZ_CHECK(fuzz::is_meter_line(meter_lines[0]));
    FUZZ_CHECK(meter == ref.meter());
  }
  // Every reply that ended before the hang-up was handed over, and a lost line stays lost
  // without blocking.
  FUZZ_CHECK(next == want.size());
  FUZZ_CHECK(!serial.next_reply() && !serial.up());
  return 0;
}
