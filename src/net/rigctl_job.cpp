/*
 * Tracks how far one request has got and tells its handler what it can rely on. A lookup that
 * finds a word unknown queues it in missing_; take_missing hands the queue over, answered records
 * the words whose replies are in, and the same lookup then succeeds on the handler's next call.
 * The functions at the end turn stored reply text into numbers.
 */
#include "net/rigctl_job.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace k2term {

namespace {

// The radio does not report these by itself, so a stored figure is never current: each
// read asks.
bool asked_every_time(std::string_view word) {
  return word == "SM" || word == "TQ" || word == "PC";
}

}  // namespace

void rigctl_job::start(rigctl::request req) {
  request_ = std::move(req);
  missing_.clear();
  fresh_.clear();
  sets_done_ = 0;
  stage_ = 0;
  planned_.clear();
}

bool rigctl_job::have(std::string_view word) {
  // A word answered by this request's own query counts as known whatever turns_ says; without
  // that, SM would be missing on every call and its request could never finish.
  const bool known = std::find(fresh_.begin(), fresh_.end(), word) != fresh_.end() ||
                     (!asked_every_time(word) && turns_.current(word));
  if (!known && std::find(missing_.begin(), missing_.end(), word) == missing_.end()) {
    missing_.emplace_back(word);
  }
  return known;
}

bool rigctl_job::have_all(std::initializer_list<std::string_view> words) {
  bool known = true;
  // have comes first because && would skip it once known is false, and the later missing words
  // would then need another round.
  for (const std::string_view word : words) known = have(word) && known;
  return known;
}

// An empty result has two causes: the FR or FT report is not known yet and its word is now queued,
// or it is known but is neither 0 nor 1.
std::optional<int> rigctl_job::vfo_of(rigctl::vfo target) {
  switch (target) {
    case rigctl::vfo::a:
      return 0;
    case rigctl::vfo::b:
      return 1;
    case rigctl::vfo::current:
      if (!have("FR")) return std::nullopt;
      return vfo_number(value("FR"));
    case rigctl::vfo::transmit:
      if (!have("FT")) return std::nullopt;
      return vfo_number(value("FT"));
  }
  return std::nullopt;
}

rigctl_step rigctl_job::answer(const std::vector<rigctl::answer_value>& values) const {
  rigctl_step done;
  done.answer = rigctl::format_values(request_, values);
  return done;
}

rigctl_step rigctl_job::status(int code) const {
  rigctl_step done;
  done.answer = rigctl::format_status(request_, code);
  return done;
}

rigctl_step rigctl_job::set(std::string commands, std::vector<std::string> words,
                            std::vector<expected_report> confirm) {
  rigctl_step change;
  change.commands = std::move(commands);
  change.words = std::move(words);
  change.confirm = std::move(confirm);
  return change;
}

rigctl_step rigctl_job::set_once(std::string commands, std::vector<std::string> words,
                                 std::vector<expected_report> confirm) const {
  // The handler runs again after its set; a nonzero count then turns the same call into the answer
  // instead of a second set.
  if (sets_done_ > 0) return status(rigctl::status::ok);
  return set(std::move(commands), std::move(words), std::move(confirm));
}

std::optional<int> rigctl_job::receive_vfo_if_known() {
  const bool fresh = std::find(fresh_.begin(), fresh_.end(), "FR") != fresh_.end();
  if (!fresh && !turns_.current("FR")) return std::nullopt;
  return vfo_number(value("FR"));
}

std::vector<std::string> rigctl_job::take_missing() {
  return std::exchange(missing_, {});
}

void rigctl_job::answered(const std::vector<std::string>& words) {
  fresh_.insert(fresh_.end(), words.begin(), words.end());
}

std::optional<std::int64_t> reply_digits(const std::string& data, std::size_t max) {
  const std::size_t n = std::min(data.size(), max);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(data.data(), data.data() + n, value);
  // The parse must use up all n characters, so "00014060120" gives 14060120 but a blank among them
  // gives nullopt. from_chars accepts a minus sign, hence the separate test.
  if (error != std::errc() || end != data.data() + n || n == 0 || data[0] == '-') {
    return std::nullopt;
  }
  return value;
}

std::optional<int> vfo_number(const std::string& data) {
  if (data == "0") return 0;
  if (data == "1") return 1;
  return std::nullopt;
}

std::string_view vfo_name(int number) {
  return number == 0 ? "VFOA" : "VFOB";
}

std::string frequency_word(int vfo_number) {
  return vfo_number == 0 ? "FA" : "FB";
}

std::optional<offset_report> read_offsets(const std::string& data) {
  // The sign sits at 11 + 5 = 16, its digits at 17 to 20 and the flags at 21 and 22, so 23
  // characters are the least that can be indexed; "-0120" reads as -120.
  if (data.size() < 23 || (data[16] != '+' && data[16] != '-')) return std::nullopt;
  const auto hz = reply_digits(data.substr(17), 4);
  const auto flag = [&](char c) -> std::optional<bool> {
    if (c == '0' || c == '1') return c == '1';
    return std::nullopt;
  };
  const auto rit = flag(data[21]);
  const auto xit = flag(data[22]);
  if (!hz || !rit || !xit) return std::nullopt;
  return offset_report{static_cast<int>(data[16] == '-' ? -*hz : *hz), *rit, *xit};
}

}  // namespace k2term
