// The newest data of every reply word the radio sends, shared by the receive thread that
// fills it, the displays and keys that read it, and the network port.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wake_pipe.h"
#include "controller/key_answers.h"
#include "radio/rig_link.h"

namespace k2term {

/// The reply store. Every field, count and width below is guarded by `guard`; the fields
/// carry the radio's own command words as their names.
class reply_store {
 public:
  /// Longest data kept for a word; the rest of an overlong reply is dropped.
  static constexpr std::size_t max_data = 100;

  reply_store();
  ~reply_store();
  reply_store(const reply_store&) = delete;
  reply_store& operator=(const reply_store&) = delete;

  /// Guards everything below. Hold it only to copy in or out: never while printing or
  /// writing to the line, so a stalled terminal or line holds up no reader.
  mutable std::mutex guard;

  /// The words the displays and keys use, each holding the data of its newest reply.
  std::string AN, BG, FA, FB, FR, FT, FW, GT, IF, KS, KY, LK, MD, NB, PA, PC, PS, RA, RT, SQ, XT;
  /// Words only the network port asks for: the S meter and the transmit state, which the
  /// radio never reports by itself, the identification it sends behind each query as a
  /// marker that the radio has answered everything before it, and the command set, asked
  /// as a second marker that sorts out the first after a radio that answered late.
  std::string SM, TQ, ID, K2;

  /// Stores data (at most max_data characters of it) under word; false when the word is
  /// not kept. FW keeps its first four characters, the bandwidth, as the filter line
  /// shows it; an extended report's filter number also records that filter's width in the
  /// mode last reported, since each mode has filters of its own. Caller holds guard.
  bool put_locked(std::string_view word, std::string_view data);

  /// Counts a refusal ("?;"): the radio did not carry out a command. Caller holds guard.
  void put_refusal_locked();

  /// Refusals counted so far. Caller holds guard.
  std::uint64_t refusals_locked() const { return refusals_; }

  /// The answers the console's keys wait for; emptied with the rest on a new generation.
  key_answers answers;

  /// The line came back: everything stored is from before the loss, when the radio may have
  /// been retuned, so every field is emptied and later replies carry the next generation.
  /// Counts keep growing. Caller holds guard.
  void new_generation_locked();

  /// The generation the store is in: 1 at start, one more after each return of the line.
  std::uint64_t generation() const;

  /// The newest reply of word with its count and generation.
  stored_reply get(std::string_view word) const;

  /// Refusals counted so far; see rig_link::refusals.
  std::uint64_t refusals() const;

  /// See rig_link::refusals_before.
  std::optional<std::uint64_t> refusals_before(std::string_view word, std::uint64_t count) const;

  /// Width in Hz of filter n (1 to 4) in mode (the MD digit) as the radio last reported it.
  std::optional<int> filter_width(int mode, int n) const;

  /// A non-blocking descriptor that becomes readable after every store, of the caller's own:
  /// each call makes another (up to max_readers, then -1), so that readers on different
  /// threads never drain each other's wake-ups. Until the first call a store costs no system
  /// call.
  int stored_fd();

  /// Descriptors stored_fd() makes at most.
  static constexpr std::size_t max_readers = 8;

 private:
  static constexpr std::size_t word_count = 25;
  static constexpr std::size_t markers_kept = 256;
  static std::string reply_store::*const fields_[word_count];
  std::optional<std::size_t> index_of(std::string_view word) const;
  std::array<std::uint64_t, markers_kept>* marker_log(std::string_view word);
  const std::array<std::uint64_t, markers_kept>* marker_log(std::string_view word) const;

  std::array<std::uint64_t, word_count> counts_{};
  std::array<std::uint64_t, word_count> generations_{};
  std::array<std::uint64_t, word_count> orders_{};
  std::uint64_t stored_ = 0;  // replies stored, of every word
  std::uint64_t generation_ = 1;
  std::uint64_t refusals_ = 0;
  // For the markers and the keyer's room answers: the refusal count when each of their
  // newest replies arrived.
  std::array<std::uint64_t, markers_kept> id_refusals_{};
  std::array<std::uint64_t, markers_kept> k2_refusals_{};
  std::array<std::uint64_t, markers_kept> ky_refusals_{};
  std::array<std::array<std::optional<int>, 4>, 10> widths_{};  // by mode digit, filter
  void wake_readers_locked();

  std::vector<std::unique_ptr<wake_pipe>> readers_;  // one for each stored_fd() handed out
};

}  // namespace k2term
