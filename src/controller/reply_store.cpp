/*
 * Keeps the newest data of each of 25 words in a string of its own, beside arrays for its reply
 * count, generation and store order; one index from index_of leads into all of them. The _locked
 * methods expect the caller to hold guard. The other calls take it themselves, so making one with
 * guard held would deadlock. A store, a refusal and a new generation each end by waking the
 * descriptors that stored_fd handed out.
 */
#include "controller/reply_store.h"

#include <charconv>

namespace k2term {

namespace {

// Every word kept, in the order the dispatcher has always tested them, then the port's own.
constexpr std::array<std::string_view, 25> kept_words = {
    "FA", "FB", "FR", "FT", "IF", "AN", "BG", "FW", "GT", "KS", "KY", "LK", "MD",
    "NB", "PA", "PC", "PS", "RA", "RT", "SQ", "XT", "SM", "TQ", "ID", "K2"};

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

}  // namespace

reply_store::reply_store() = default;

reply_store::~reply_store() = default;

// The position found also indexes fields_, counts_, generations_ and orders_, so a word added to
// kept_words needs its field at the same place in fields_ and a larger word_count.
std::optional<std::size_t> reply_store::index_of(std::string_view word) const {
  for (std::size_t i = 0; i < kept_words.size(); ++i) {
    if (kept_words[i] == word) return i;
  }
  return std::nullopt;
}

// The field of each kept word, in the order of kept_words.
std::string reply_store::*const reply_store::fields_[word_count] = {
    &reply_store::FA, &reply_store::FB, &reply_store::FR, &reply_store::FT, &reply_store::IF,
    &reply_store::AN, &reply_store::BG, &reply_store::FW, &reply_store::GT, &reply_store::KS,
    &reply_store::KY, &reply_store::LK, &reply_store::MD, &reply_store::NB, &reply_store::PA,
    &reply_store::PC, &reply_store::PS, &reply_store::RA, &reply_store::RT, &reply_store::SQ,
    &reply_store::XT, &reply_store::SM, &reply_store::TQ, &reply_store::ID, &reply_store::K2};

bool reply_store::put_locked(std::string_view word, std::string_view data) {
  const auto i = index_of(word);
  if (!i) return false;
  data = data.substr(0, max_data);
  if (word == "FW") {
    // Extended report FWxxxxn...: the bandwidth of crystal filter n in the present mode.
    const bool mode_known = MD.size() == 1 && MD[0] >= '0' && MD[0] <= '9';
    // The width is filed under MD as it stands now, so one that arrives before any MD is not
    // recorded. With MD "3", data "05002" sets widths_[3][1] to 500.
    if (mode_known && data.size() >= 5 && all_digits(data.substr(0, 4)) && data[4] >= '1' &&
        data[4] <= '4') {
      int hz = 0;
      std::from_chars(data.data(), data.data() + 4, hz);
      widths_[static_cast<std::size_t>(MD[0] - '0')][static_cast<std::size_t>(data[4] - '1')] = hz;
    }
    data = data.substr(0, 4);
  }
  (this->*fields_[*i]).assign(data);
  const std::uint64_t count = ++counts_[*i];
  generations_[*i] = generation_;
  orders_[*i] = ++stored_;
  // The count is already raised, so the first reply is number 1. The log is a ring of 256 slots:
  // reply 257 overwrites reply 1.
  if (auto* log = marker_log(word)) (*log)[count % markers_kept] = refusals_;
  wake_readers_locked();
  return true;
}

void reply_store::put_refusal_locked() {
  ++refusals_;
  wake_readers_locked();
}

void reply_store::new_generation_locked() {
  // counts_ and generations_ stay as they are, so until a word is answered again get returns empty
  // data with the old count and generation.
  for (std::string reply_store::*field : fields_) (this->*field).clear();
  for (auto& mode : widths_) mode.fill(std::nullopt);
  answers.clear();
  ++generation_;
  wake_readers_locked();
}

std::uint64_t reply_store::generation() const {
  const std::lock_guard<std::mutex> lock(guard);
  return generation_;
}

// One lock covers all four values, so no store can fall between them. A word that is not kept
// gives a value-initialized reply.
stored_reply reply_store::get(std::string_view word) const {
  const std::lock_guard<std::mutex> lock(guard);
  const auto i = index_of(word);
  if (!i) return {};
  return {this->*fields_[*i], counts_[*i], generations_[*i], orders_[*i]};
}

std::array<std::uint64_t, reply_store::markers_kept>* reply_store::marker_log(
    std::string_view word) {
  if (word == "ID") return &id_refusals_;
  if (word == "K2") return &k2_refusals_;
  if (word == "KY") return &ky_refusals_;
  return nullptr;
}

const std::array<std::uint64_t, reply_store::markers_kept>* reply_store::marker_log(
    std::string_view word) const {
  return const_cast<reply_store*>(this)->marker_log(word);
}

std::uint64_t reply_store::refusals() const {
  const std::lock_guard<std::mutex> lock(guard);
  return refusals_;
}

std::optional<std::uint64_t> reply_store::refusals_before(std::string_view word,
                                                          std::uint64_t count) const {
  const std::lock_guard<std::mutex> lock(guard);
  const auto i = index_of(word);
  const auto* log = marker_log(word);
  // The comparison with counts_ comes before the subtraction, which is unsigned and would wrap.
  // After 300 replies, count 45 is still held (300 - 45 = 255), but 44 is gone because reply 300
  // took its slot.
  if (!i || log == nullptr || count == 0 || count > counts_[*i] ||
      counts_[*i] - count >= markers_kept) {
    return std::nullopt;
  }
  return (*log)[count % markers_kept];
}

std::optional<int> reply_store::filter_width(int mode, int n) const {
  if (mode < 0 || mode > 9 || n < 1 || n > 4) return std::nullopt;
  const std::lock_guard<std::mutex> lock(guard);
  return widths_[static_cast<std::size_t>(mode)][static_cast<std::size_t>(n - 1)];
}

void reply_store::wake_readers_locked() {
  for (const auto& reader : readers_) reader->wake();
}

int reply_store::stored_fd() {
  const std::lock_guard<std::mutex> lock(guard);
  if (readers_.size() == max_readers) return -1;
  auto reader = std::make_unique<wake_pipe>();
  // An invalid pipe is dropped here, before it can take one of the max_readers places.
  if (!reader->valid()) return -1;
  readers_.push_back(std::move(reader));
  return readers_.back()->read_fd();
}

}  // namespace k2term
