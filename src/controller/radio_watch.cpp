#include "controller/radio_watch.h"

#include <algorithm>

namespace k2term {

void radio_watch::ask(clock::time_point now) {
  if (!asked_at_) asked_at_ = now;
}

void radio_watch::greeted(clock::time_point now) {
  up_ = true;
  ask(now);
  next_check_ = now + check_period;
}

// Any whole reply shows the radio is there. One that breaks a silence may come from a radio
// switched off and on, which reports nothing by itself until told: its reporting mode is asked
// at once, and its answer decides.
radio_watch::actions radio_watch::heard(clock::time_point now) {
  actions a;
  asked_at_.reset();
  if (silent_) {
    silent_ = false;
    a.line = answering_line;
    if (up_) {
      a.ask_reporting_mode = true;
      ask(now);
    }
  }
  return a;
}

radio_watch::actions radio_watch::reporting_mode(char mode) {
  actions a;
  if (mode == '2' || mode == '3' || !up_) return a;
  a.greet_again = true;
  a.forget = true;
  a.line = reports_off_line;
  return a;
}

void radio_watch::lost() {
  up_ = false;
  silent_ = false;
  asked_at_.reset();
}

void radio_watch::keep_checking(bool on, clock::time_point now) {
  if (on && !checking_) next_check_ = now;  // whoever relies on the reports from now on
  checking_ = on;
}

radio_watch::actions radio_watch::due(clock::time_point now) {
  actions a;
  if (!up_) return a;
  if (asked_at_ && !silent_ && now >= *asked_at_ + silence_limit) {
    // Nothing said may be answered as the radio's word now: it may have been retuned, or
    // switched off, and a reader is told it does not answer rather than given an old figure.
    silent_ = true;
    a.line = silent_line;
    a.forget = true;
  }
  if (checking_ && now >= next_check_) {
    a.ask_reporting_mode = true;
    ask(now);
    next_check_ = now + check_period;
  }
  return a;
}

std::optional<radio_watch::clock::time_point> radio_watch::deadline() const {
  if (!up_) return std::nullopt;
  std::optional<clock::time_point> next;
  if (asked_at_ && !silent_) next = *asked_at_ + silence_limit;
  if (checking_) next = next ? std::min(*next, next_check_) : next_check_;
  return next;
}

}  // namespace k2term
