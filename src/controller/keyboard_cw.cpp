#include "controller/keyboard_cw.h"

#include <algorithm>

#include "base/keyer_speeds.h"
#include "base/status_throttle.h"
#include "controller/console.h"
#include "cw/morse_sender.h"

namespace k2term {

namespace {

std::string tail(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  return "..." + std::string(text.substr(text.size() - most));
}

}  // namespace

keyboard_cw::keyboard_cw(morse_sender& sender, console& screen, bool running)
    : sender_(sender), screen_(screen), running_(running) {}

std::string keyboard_cw::begin() {
  {
    const std::lock_guard lock(guard_);
    if (!running_) {
      // The sender asks the radio for room once it starts: from here on, not before.
      if (std::string why = sender_.start(); !why.empty()) return why;
      running_ = true;
    }
    active_ = true;
    show_locked();
  }
  return {};
}

std::string keyboard_cw::end() {
  std::string line;
  {
    const std::lock_guard lock(guard_);
    line = untold_line_locked();
    active_ = false;
  }
  screen_.set_prompt("");
  return line;
}

std::string keyboard_cw::type(char c, std::string_view other_mode) {
  std::string line;
  {
    const std::lock_guard lock(guard_);
    if (!other_mode.empty()) {
      // Not sent: in another mode the radio would key it as CW, or drop it, unasked.
      if (c == ' ') {
        line = untold_line_locked();
      } else if (untold_.size() < max_untold) {
        if (untold_.empty()) untold_mode_ = other_mode;
        untold_ += c;
      }
      show_locked();
      return line;
    }
    line = untold_line_locked();
    if (waiting_.size() >= max_waiting) {
      if (!full_told_) {
        full_told_ = true;
        line += (line.empty() ? "" : "\n") + std::string("CW: typed ahead more than ") +
                std::to_string(max_waiting) + " characters: the rest is not taken";
      }
      return line;
    }
    waiting_ += c;
    show_locked();
  }
  hand_on();
  return line;
}

bool keyboard_cw::take_back() {
  const std::lock_guard lock(guard_);
  std::string& from_here = !untold_.empty() ? untold_ : waiting_;
  if (from_here.empty()) return false;
  from_here.pop_back();
  show_locked();
  return true;
}

std::string keyboard_cw::stop() {
  std::size_t dropped = 0;
  {
    const std::lock_guard lock(guard_);
    dropped = waiting_.size();
    waiting_.clear();
    untold_.clear();
    full_told_ = false;
    show_locked();
  }
  // Outside the guard: the sender calls back the piece it drops.
  if (sender_.abort(morse_sender::stopped_by::operator_at_keyboard)) return {};
  if (dropped > 0) return "CW stopped: " + counted(dropped, "character") + " not sent";
  return "CW stopped: nothing was going out";
}

std::string keyboard_cw::change_speed(int step, std::optional<int> reported_wpm) {
  std::optional<int> now = sender_.speed();
  if (!now) now = reported_wpm;
  if (!now) return "CW speed not known yet: the radio has not reported it";
  const int wanted = std::clamp(*now + step, lowest_wpm, highest_wpm);
  sender_.set_speed(wanted);
  {
    const std::lock_guard lock(guard_);
    show_locked();
  }
  return "CW speed " + std::to_string(wanted) + " WPM";
}

std::optional<int> keyboard_cw::speed() const {
  return sender_.speed();
}

// One piece on its way at a time: the next goes when the sender calls back that the radio has
// taken the last one and has room, so what is typed meanwhile stays here, where Backspace can
// still reach it. The first character after a pause goes at once.
void keyboard_cw::hand_on() {
  morse_text piece;
  {
    const std::lock_guard lock(guard_);
    if (on_its_way_ || waiting_.empty()) return;
    on_its_way_ = true;
    piece.characters.swap(waiting_);
    sent_ += piece.characters;
    if (sent_.size() > shown) sent_.erase(0, sent_.size() - shown);
    full_told_ = false;
    show_locked();
  }
  sender_.send(piece, from, [this](bool) {
    {
      const std::lock_guard lock(guard_);
      on_its_way_ = false;
    }
    hand_on();
  });
}

void keyboard_cw::show_locked() {
  if (!active_) return;
  // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) on some sums of strings.
  std::string prompt = "CW";
  if (const std::optional<int> wpm = sender_.speed()) {
    prompt += ' ';
    prompt += std::to_string(*wpm);
    prompt += " WPM";
  }
  if (!untold_.empty()) {
    prompt += " (the radio is in ";
    prompt += untold_mode_;
    prompt += ": not sent)> ";
    prompt += untold_;
  } else {
    prompt += "> ";
    prompt += sent_;
    if (!waiting_.empty()) {
      prompt += '[';
      prompt += tail(waiting_, shown);
      prompt += ']';
    }
  }
  screen_.set_prompt(prompt);
}

std::string keyboard_cw::untold_line_locked() {
  if (untold_.empty()) return {};
  std::string line = "CW typed while the radio is in " + untold_mode_ + ": " + untold_;
  untold_.clear();
  return line + " (not sent)";
}

}  // namespace k2term
