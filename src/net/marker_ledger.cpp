#include "net/marker_ledger.h"

#include <algorithm>
#include <string>

namespace k2term {

namespace {

constexpr std::string_view marker = "ID";
constexpr std::string_view probe = "K2";

}  // namespace

// The count starts from what has come when the port first speaks: nothing of the port's is
// on the line before that.
void marker_ledger::start_locked() {
  if (started_) return;
  started_ = true;
  generation_ = rig_.generation();
  id_sent_ = rig_.reply(marker).count;
  first_of_epoch_ = id_sent_ + 1;
  k2_seen_ = rig_.reply(probe).count;
}

// A new line: whatever was on the old one is gone, its probes with it, and markers sent on
// the new one before the change was seen are counted by the probe like any others.
void marker_ledger::follow_line_locked(clock::time_point now) {
  start_locked();
  const std::uint64_t generation = rig_.generation();
  if (generation != generation_) {
    generation_ = generation;
    probes_out_ = 0;
    k2_seen_ = rig_.reply(probe).count;
    resynchronising_ = false;
    resynchronise_locked(now);
  }
  // Probe answers, in or out of a search: the late ones of an earlier search come too.
  const std::uint64_t k2 = rig_.reply(probe).count;
  const std::uint64_t answers = k2 - std::min(k2, k2_seen_);
  k2_seen_ = std::max(k2, k2_seen_);
  probes_out_ -= std::min(probes_out_, answers);
  if (resynchronising_) {
    answers_needed_ -= std::min(answers_needed_, answers);
    if (answers_needed_ == 0) {
      // Every ID marker sent before the first probe has been answered or lost, and none has
      // been sent since: the answers that have come are the whole count.
      resynchronising_ = false;
      id_sent_ = rig_.reply(marker).count;
      first_of_epoch_ = id_sent_ + 1;
    }
  }
}

void marker_ledger::resynchronise_locked(clock::time_point now) {
  if (resynchronising_) return;
  resynchronising_ = true;
  ++epoch_;
  // A probe of an earlier search may still be on its way, and its answer proves nothing
  // about markers sent after it: one answer more than there can be of those is proof.
  answers_needed_ = probes_out_ + 1;
  send_probe_locked(now);
}

void marker_ledger::send_probe_locked(clock::time_point now) {
  probe_sent_ = now;
  if (!rig_.line_up()) return;
  // Counted even when the line did not take it whole: its rest may still go out.
  ++probes_out_;
  counted_send_locked(std::string(probe) + ";");
}

// Sends text as the link's next, so that the ledger knows its number; where the link does not
// count, or other texts keep coming between, its number is not known.
bool marker_ledger::counted_send_locked(const std::string& text) {
  for (int tries = 0; tries < 4; ++tries) {
    const auto count = rig_.texts_sent();
    if (!count) break;
    switch (rig_.send_after(text, *count)) {
      case rig_link::after::sent:
        mine_ = *count + 1;
        return true;
      case rig_link::after::not_sent:
        mine_ = *count + 1;
        return false;
      case rig_link::after::another_first:
        break;
    }
  }
  mine_.reset();
  return rig_.send(text);
}

// Nothing sent through the link is still waiting for the radio: every marker of the ledger's
// is answered, no probe is out, and no other text has gone since the ledger's newest.
bool marker_ledger::quiet_locked() {
  if (!started_ || resynchronising_ || probes_out_ != 0 || !mine_) return false;
  if (rig_.generation() != generation_ || rig_.reply(marker).count < id_sent_) return false;
  const auto texts = rig_.texts_sent();
  return texts && *texts == *mine_ && rig_.refusals().has_value();
}

marker_ledger::sending marker_ledger::send(std::string_view commands, marking how,
                                           clock::time_point now) {
  const std::lock_guard<std::mutex> lock(guard_);
  follow_line_locked(now);
  sending out;
  if (resynchronising_) {
    out.result = sending::outcome::busy;
    return out;
  }
  const auto lost = [&] {
    // Part of it may have gone, and the rest may follow: its markers cannot be counted.
    if (rig_.line_up()) resynchronise_locked(now);
    return sending{};
  };
  const std::string closing = std::string(marker) + ";";
  if (how == marking::set && quiet_locked()) {
    // Read before the set goes: a refusal counted after it is the set's own.
    const auto refusals = rig_.refusals();
    switch (rig_.send_after(std::string(commands) + closing, *mine_)) {
      case rig_link::after::sent:
        ++*mine_;
        out.result = sending::outcome::sent;
        out.closing = ticket{epoch_, ++id_sent_};
        out.refusals_before = refusals;
        return out;
      case rig_link::after::not_sent:
        ++*mine_;
        return lost();
      case rig_link::after::another_first:
        break;  // no longer quiet: fenced after all
    }
  }
  const bool fenced = how == marking::set;
  const bool marked = how != marking::bare;
  std::string text;
  if (fenced) text = closing;
  text += commands;
  if (marked) text += closing;
  if (!counted_send_locked(text)) return lost();
  out.result = sending::outcome::sent;
  if (fenced) out.fence = ticket{epoch_, ++id_sent_};
  if (marked) out.closing = ticket{epoch_, ++id_sent_};
  return out;
}

marker_ledger::state marker_ledger::where(const ticket& t) {
  const std::lock_guard<std::mutex> lock(guard_);
  if (!started_ || t.epoch != epoch_ || rig_.generation() != generation_) return state::unknown;
  const std::uint64_t answered = rig_.reply(marker).count;
  if (answered < t.count) return state::waiting;
  // The radio answers in order: a marker sent after every stray probe has come back.
  if (t.count >= first_of_epoch_) probes_out_ = 0;
  return state::answered;
}

std::optional<bool> marker_ledger::refused(const ticket& fence, const ticket& closing) {
  if (where(fence) != state::answered || where(closing) != state::answered) return std::nullopt;
  const auto before = rig_.refusals_before(marker, fence.count);
  const auto after = rig_.refusals_before(marker, closing.count);
  if (!before || !after) return std::nullopt;
  return *after > *before;
}

std::optional<bool> marker_ledger::refused(std::uint64_t refusals_before, const ticket& closing) {
  if (where(closing) != state::answered) return std::nullopt;
  const auto after = rig_.refusals_before(marker, closing.count);
  if (!after) return std::nullopt;
  return *after > refusals_before;
}

// The refusals are counted before the closing marker is looked at, so that every one counted
// came before its answer.
std::optional<bool> marker_ledger::refused_so_far(const ticket& fence, const ticket& closing) {
  const auto now = rig_.refusals();
  if (!now || where(fence) != state::answered) return std::nullopt;
  const auto before = rig_.refusals_before(marker, fence.count);
  if (!before || where(closing) != state::waiting) return std::nullopt;
  return *now > *before;
}

std::optional<bool> marker_ledger::refused_so_far(std::uint64_t refusals_before,
                                                  const ticket& closing) {
  const auto now = rig_.refusals();
  if (!now || where(closing) != state::waiting) return std::nullopt;
  return *now > refusals_before;
}

std::optional<std::uint64_t> marker_ledger::answer_order(const ticket& t) {
  const stored_reply newest = rig_.reply(marker);
  if (newest.count != t.count || where(t) != state::answered) return std::nullopt;
  return newest.order;
}

void marker_ledger::gave_up(clock::time_point now) {
  const std::lock_guard<std::mutex> lock(guard_);
  follow_line_locked(now);
  resynchronise_locked(now);
}

void marker_ledger::update(clock::time_point now) {
  const std::lock_guard<std::mutex> lock(guard_);
  follow_line_locked(now);
  if (resynchronising_ && now - probe_sent_ >= probe_wait) send_probe_locked(now);
}

std::optional<marker_ledger::clock::time_point> marker_ledger::deadline() {
  const std::lock_guard<std::mutex> lock(guard_);
  if (!resynchronising_) return std::nullopt;
  return probe_sent_ + probe_wait;
}

bool marker_ledger::resynchronising() {
  const std::lock_guard<std::mutex> lock(guard_);
  return resynchronising_;
}

}  // namespace k2term
