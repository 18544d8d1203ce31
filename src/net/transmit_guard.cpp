#include "net/transmit_guard.h"

#include <algorithm>

namespace k2term {

namespace {

// After an RX; that did not get through (a stalled line, a radio that did not answer), the
// next goes this much later.
constexpr std::chrono::seconds unkey_retry{1};

}  // namespace

transmit_guard::transmit_guard(rig_link& rig, rigctl_turns& turns, std::chrono::seconds limit)
    : rig_(rig),
      turns_(turns),
      limit_(limit),
      generation_(rig.generation()),
      program_unkeys_(rig.program_unkeys()) {}

std::vector<transmit_guard::holder>::iterator transmit_guard::find(std::string_view client) {
  return std::find_if(holders_.begin(), holders_.end(),
                      [&](const holder& h) { return h.client == client; });
}

bool transmit_guard::any_keyed() const {
  return std::any_of(holders_.begin(), holders_.end(), [](const holder& h) { return h.keyed; });
}

std::string transmit_guard::keyed_names() const {
  std::string names;
  for (const holder& h : holders_) {
    if (!h.keyed) continue;
    if (!names.empty()) names += ", ";
    names += h.client;
  }
  return names;
}

void transmit_guard::keying(const std::string& client) {
  if (find(client) == holders_.end()) holders_.push_back({client});
  tell_holding();
}

void transmit_guard::keyed(const std::string& client, bool by_radio, clock::time_point now) {
  auto h = find(client);
  if (h == holders_.end()) h = holders_.insert(holders_.end(), {client});
  if (!h->keyed) {
    if (!any_keyed()) keyed_since_ = now;
    h->keyed = true;
    if (by_radio) rig_.show_status("Transmit: keyed by " + client);
  }
  // A client that is here holds the radio now: an RX; for one that left must not end it.
  cancel_queued_unkey();
  tell_holding();
}

void transmit_guard::not_keyed(const std::string& client) {
  const auto h = find(client);
  if (h != holders_.end() && !h->keyed) holders_.erase(h);
  tell_holding();
}

void transmit_guard::unkeyed(const std::string& client) {
  if (any_keyed() || unkey_due_) rig_.show_status("Transmit: unkeyed by " + client);
  forget_keyed();
  cancel_queued_unkey();
  tell_holding();
}

void transmit_guard::gone(const std::string& client, bool in_flight) {
  const auto h = find(client);
  if (h == holders_.end()) return;
  const bool held = h->keyed || in_flight;
  holders_.erase(h);
  if (held) {
    if (any_keyed()) {
      rig_.show_status("Transmit: " + client + " has gone: still keyed by " + keyed_names());
    } else {
      unkey("Transmit: " + client + " has gone");
    }
  }
  tell_holding();
}

void transmit_guard::update(clock::time_point now) {
  // The controller has told a returning radio RX; before the new generation was stored, as
  // long as anyone held the transmitter: a keying from before the loss is over.
  if (const std::uint64_t generation = rig_.generation(); generation != generation_) {
    generation_ = generation;
    // An unkeying that waited for the line was told of when it was asked for.
    if (any_keyed()) {
      rig_.show_status("Transmit: " + keyed_names() + " keyed before the line was lost: unkeyed");
    }
    forget_keyed();
    unkey_due_ = false;
    turns_.release(unkeying_);
    unkeying_.reset();
  }

  // The program unkeyed the radio by itself while it could not serve the clients (stopped): a
  // keying from before is over, and the operator was told on the program's return.
  if (const std::uint64_t unkeys = rig_.program_unkeys(); unkeys != program_unkeys_) {
    program_unkeys_ = unkeys;
    forget_keyed();
    cancel_queued_unkey();
  }

  if (unkeying_ && unkeying_->finished()) {
    if (unkeying_->now == transaction::stage::carried_out) {
      unkey_due_ = false;
    } else {
      retry_at_ = now + unkey_retry;
    }
    turns_.release(unkeying_);
    unkeying_.reset();
  }

  if (limit_.count() > 0 && keyed_since_ && now >= *keyed_since_ + limit_) {
    unkey("Transmit: keyed by " + keyed_names() + " for " + std::to_string(limit_.count()) + " s");
  }

  // A line that is lost is left alone: the controller unkeys the radio when it comes back.
  if (unkey_due_ && !unkeying_ && now >= retry_at_ && rig_.line_up()) {
    unkeying_ = turns_.set("RX;", {"TQ"});
  }
  tell_holding();
}

std::optional<transmit_guard::clock::time_point> transmit_guard::deadline() const {
  std::optional<clock::time_point> next;
  if (limit_.count() > 0 && keyed_since_) next = *keyed_since_ + limit_;
  if (unkey_due_ && !unkeying_ && rig_.line_up()) {
    next = next ? std::min(*next, retry_at_) : retry_at_;
  }
  return next;
}

void transmit_guard::stopping() {
  // A keying still on its way counts too: its client is gone with the rest.
  if (holders_.empty() && !unkey_due_ && !unkeying_) return;
  turns_.release(unkeying_);
  unkeying_.reset();
  // Without the turns the RX; goes straight to the line; a line that does not take it leaves
  // the transmitter held, for the ways out to unkey.
  if (rig_.send("RX;")) {
    rig_.show_status("Transmit: the network port stopped: unkeyed");
    holders_.clear();
    keyed_since_.reset();
    unkey_due_ = false;
  }
  tell_holding();
}

// The radio may be keyed for no one now: it is told RX; in the clients' turns, or by the
// controller when a lost line comes back.
// The radio first, the operator's line after it.
void transmit_guard::unkey(const std::string& why) {
  forget_keyed();
  unkey_due_ = true;
  retry_at_ = {};
  const bool line_up = rig_.line_up();
  if (!unkeying_ && line_up) unkeying_ = turns_.set("RX;", {"TQ"});
  rig_.show_status(why + (line_up ? ": unkeyed" : ": unkeyed when the line comes back"));
}

void transmit_guard::cancel_queued_unkey() {
  if (unkeying_ && unkeying_->now == transaction::stage::queued) {
    turns_.release(unkeying_);
    unkeying_.reset();
  }
  if (!unkeying_) unkey_due_ = false;
}

void transmit_guard::forget_keyed() {
  std::erase_if(holders_, [](const holder& h) { return h.keyed; });
  keyed_since_.reset();
}

void transmit_guard::tell_holding() {
  const bool holding = !holders_.empty() || unkey_due_ || unkeying_ != nullptr;
  if (holding == told_holding_) return;
  told_holding_ = holding;
  rig_.hold_transmitter(transmit_holder::network_clients, holding);
}

}  // namespace k2term
