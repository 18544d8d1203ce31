// Whatever a network client sends, each request line must get one bounded answer of the
// protocol's shape, and the radio must only ever be sent whole commands it knows.
//
// The input is a client's byte stream, cut into lines. A line that starts with '#' is not
// the client's: it is a reply the radio reports ("#FA00014060120", "#ID017", "#?" for a
// refusal, "#!" to lose or regain the line, "#+" for a new line), so replies arrive between
// requests and while one waits. A request still waiting when the next client line comes is
// given up on after the wait, as the server would. The first byte sets up the radio:
// whether the line is up, which words it has reported and which filter widths.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/marker_ledger.h"
#include "net/rigctl_protocol.h"
#include "net/rigctl_session.h"
#include "net/rigctl_turns.h"
#include "radio/morse_link.h"
#include "radio/rig_link.h"

namespace k2term {
namespace {

// Longer than any answer k2term gives: the state block is the longest (under 1 KiB), and an
// extended answer repeats at most rigctl::max_echo characters of its request.
constexpr std::size_t max_answer = 2048;

class fuzz_rig : public rig_link {
 public:
  bool up = true;
  std::uint64_t line = 1;
  std::uint64_t replies = 0;
  std::uint64_t refusal_count = 0;
  std::map<std::string, stored_reply, std::less<>> store;
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> refusals_at;
  std::optional<int> widths[4];
  std::vector<std::string> sent;

  void report(const std::string& word, const std::string& data) {
    stored_reply& r = store[word];
    r.data = data;
    ++r.count;
    r.generation = line;
    r.order = ++replies;
    if (word == "ID" || word == "K2") refusals_at[{word, r.count}] = refusal_count;
  }

  bool line_up() override { return up; }
  std::uint64_t generation() override { return line; }
  std::optional<std::uint64_t> refusals_before(std::string_view word,
                                               std::uint64_t count) override {
    const auto found = refusals_at.find({std::string(word), count});
    if (found == refusals_at.end()) return std::nullopt;
    return found->second;
  }
  stored_reply reply(std::string_view word) override {
    const auto found = store.find(word);
    return found == store.end() ? stored_reply{} : found->second;
  }
  std::optional<int> filter_width(int mode, int n) override {
    FUZZ_CHECK(n >= 1 && n <= 4);
    FUZZ_CHECK(mode == 1 || mode == 2 || mode == 3 || mode == 6 || mode == 7 || mode == 9);
    return widths[n - 1];
  }
  bool send(std::string_view commands) override {
    FUZZ_CHECK(up);
    sent.emplace_back(commands);
    return true;
  }
  std::optional<std::uint64_t> refusals() override { return refusal_count; }
  std::optional<std::uint64_t> texts_sent() override { return sent.size(); }
  after send_after(std::string_view commands, std::uint64_t count) override {
    FUZZ_CHECK(count == sent.size());
    return send(commands) ? after::sent : after::not_sent;
  }
  int stored_fd() override { return -1; }
};

// The sender of CW text: it takes any text, keeps the first 1024 characters, and knows the
// speed last set.
class fuzz_morse : public morse_link {
 public:
  queued send_text(std::string_view text, std::string_view from) override {
    FUZZ_CHECK(!text.empty() && from == "fuzz");
    return {text.size(), text.size() > 1024 ? text.size() - 1024 : 0};
  }
  void stop_text() override {}
  void set_speed(int wpm) override {
    FUZZ_CHECK(wpm >= 9 && wpm <= 50);
    speed_ = wpm;
  }
  std::optional<int> speed() override { return speed_; }

 private:
  std::optional<int> speed_;
};

bool known_code(std::string_view code) {
  for (const char* c : {"0", "-1", "-5", "-6", "-8", "-9", "-11"}) {
    if (code == c) return true;
  }
  return false;
}

// Commands k2term may put on the radio's line: a query of one of the words it reads or of a
// marker, or a set in the radio's form. Never BG, whose reply prints on the operator's screen.
bool radio_command(std::string_view c) {
  for (const char* query :
       {"FA", "FB", "FR", "FT", "MD", "FW", "SM", "TQ", "PC", "IF", "ID", "K2", "KS", "PA", "RA"}) {
    if (c == query) return true;
  }
  for (const char* set : {"TX", "RX", "FR0", "FR1", "FT0", "FT1", "RT0", "RT1", "XT0", "XT1", "RU",
                          "RD", "RC", "PA0", "PA1", "RA00", "RA01"}) {
    if (c == set) return true;
  }
  const auto digits_after = [&](std::string_view word, std::size_t n) {
    if (!c.starts_with(word) || c.size() != word.size() + n) return false;
    for (const char d : c.substr(word.size())) {
      if (!fuzz::is_digit(d)) return false;
    }
    return true;
  };
  if (digits_after("FA", 11) || digits_after("FB", 11) || digits_after("PC", 3)) return true;
  for (const char* mode : {"MD1", "MD2", "MD3", "MD6", "MD7", "MD9"}) {
    if (c == mode) return true;
  }
  for (const char* filter : {"FW00001", "FW00002", "FW00003", "FW00004"}) {
    if (c == filter) return true;
  }
  return false;
}

void check_sent(const std::vector<std::string>& sent, std::size_t from) {
  for (std::size_t i = from; i < sent.size(); ++i) {
    std::string_view text = sent[i];
    // One turn's text: a set between markers, the learning of a mode's filters, or a turn
    // of offset steps; never the whole of a long change at once.
    FUZZ_CHECK(!text.empty() && text.back() == ';' && text.size() <= 64);
    while (!text.empty()) {
      const std::size_t end = text.find(';');
      FUZZ_CHECK(end != std::string_view::npos);
      FUZZ_CHECK(radio_command(text.substr(0, end)));
      text.remove_prefix(end + 1);
    }
  }
}

void check_answer(std::string_view line, const std::string& answer) {
  FUZZ_CHECK(answer.size() <= max_answer);
  const rigctl::request req = rigctl::parse_request(line);
  if (rigctl::is_blank(line)) {
    FUZZ_CHECK(answer.empty());
    return;
  }
  FUZZ_CHECK(!answer.empty() && answer.back() == '\n');
  const std::size_t report = answer.rfind("RPRT ");
  if (report != std::string::npos) {
    FUZZ_CHECK(report == 0 || answer[report - 1] == (req.separator ? req.separator : '\n'));
    FUZZ_CHECK(known_code(std::string_view(answer).substr(report + 5, answer.size() - report - 6)));
  }
  if (req.what == rigctl::command::unknown) FUZZ_CHECK(answer == "RPRT -11\n");
  if (!req.valid && req.what != rigctl::command::unknown) {
    FUZZ_CHECK(answer.ends_with("RPRT -1\n"));
  }
  const bool plain_form_only = req.what == rigctl::command::unknown ||
                               req.what == rigctl::command::quit ||
                               req.what == rigctl::command::chk_vfo;
  if (req.separator != 0 && !plain_form_only) {
    FUZZ_CHECK(answer.starts_with(req.name + ":"));
    FUZZ_CHECK(report != std::string::npos);
  }
  if (req.separator != 0 && req.separator != '\n' && req.what != rigctl::command::dump_state) {
    // The extended forms with a separator are one line.
    FUZZ_CHECK(answer.find('\n') == answer.size() - 1);
  }
}

}  // namespace
}  // namespace k2term

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace k2term;
  if (size == 0) return 0;
  fuzz_rig rig;
  const std::uint8_t setup = data[0];
  rig.up = (setup & 1) == 0;
  if (setup & 2) {
    rig.report("FA", "00014060120");
    rig.report("FR", "0");
    rig.report("FT", "1");
    rig.report("MD", "2");
    rig.report("FW", "2400");
  }
  for (int n = 0; n < 4; ++n) {
    if (setup & (0x10 << n)) rig.widths[n] = 250 << n;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  marker_ledger markers(rig);
  rigctl_turns turns(rig, markers);
  fuzz_morse morse;
  rigctl_session session(rig, turns, {"fuzz", nullptr, &morse});
  rigctl_session::clock::time_point now{};
  std::string waiting_line;
  const auto settle = [&](std::optional<std::string> answer) {
    for (int i = 0; i < 4 && !answer && session.waiting(); ++i) {
      turns.update(now);
      answer = session.resume(now);
    }
    return answer;
  };
  std::size_t start = 0;
  while (start < text.size() && !session.finished()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    now += std::chrono::milliseconds(10);
    const std::size_t sent_before = rig.sent.size();

    if (!line.empty() && line[0] == '#') {
      if (line.size() >= 3) {
        rig.report(std::string(line.substr(1, 2)), std::string(line.substr(3)));
      }
      if (line.size() == 2 && line[1] == '!') rig.up = !rig.up;
      if (line.size() == 2 && line[1] == '?') ++rig.refusal_count;
      if (line.size() == 2 && line[1] == '+') ++rig.line;
      if (const auto answer = settle(session.resume(now))) check_answer(waiting_line, *answer);
      check_sent(rig.sent, sent_before);
      continue;
    }
    if (session.waiting()) {
      // Nothing more came from the radio: the wait runs out, for the turn and on the line.
      now += rigctl_turns::answer_wait + rigctl_session::turn_wait;
      const auto answer = settle(session.resume(now));
      FUZZ_CHECK(answer && !session.waiting());
      check_answer(waiting_line, *answer);
    }
    const bool was_up = rig.up;
    const auto answer = settle(session.run(line, now));
    if (!was_up) FUZZ_CHECK(rig.sent.size() == sent_before);
    check_sent(rig.sent, sent_before);
    // The port keeps at most one text of its own on the radio.
    FUZZ_CHECK(turns.queued() <= 1);
    if (answer) {
      FUZZ_CHECK(!session.waiting());
      check_answer(line, *answer);
    } else {
      FUZZ_CHECK(session.waiting());
      waiting_line = std::string(line);
    }
  }
  return 0;
}
