// A radio behind the rig_link seam for the CW sender's tests: the simulated K2's own keyer
// buffer, emptying at its speed on the real clock, answering "KY;" as the radio does and
// taking KY text, KS and RX. It records each write, and counts what a correct sender never
// does: text sent while the buffer said it was full, and a speed change while text is still
// being sent. Safe to use from the test's thread while the sender's thread writes to it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "radio/rig_link.h"
#include "sim/keyer.h"

class fake_keyer_rig : public k2term::rig_link {
 public:
  explicit fake_keyer_rig(int wpm = 40) : wpm_(wpm) {
    if (::pipe2(stored_, O_NONBLOCK | O_CLOEXEC) != 0) stored_[0] = stored_[1] = -1;
    store("KS", speed_text());
  }
  ~fake_keyer_rig() override {
    ::close(stored_[0]);
    ::close(stored_[1]);
  }
  fake_keyer_rig(const fake_keyer_rig&) = delete;
  fake_keyer_rig& operator=(const fake_keyer_rig&) = delete;

  // Each text given to send, whole, in order.
  std::vector<std::string> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // The commands in those writes, one by one, without their ";".
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> split;
    for (const std::string& write : writes_) {
      std::size_t start = 0;
      for (std::size_t end; (end = write.find(';', start)) != std::string::npos; start = end + 1) {
        split.push_back(write.substr(start, end - start));
      }
    }
    return split;
  }
  // What the keyer has sent and the speed of each character (0: it changed meanwhile).
  std::string keyed() {
    std::lock_guard lock(mutex_);
    catch_up();
    return keyer_.sent();
  }
  std::vector<int> keyed_speeds() {
    std::lock_guard lock(mutex_);
    catch_up();
    return keyer_.sent_speeds();
  }
  std::string held() {
    std::lock_guard lock(mutex_);
    catch_up();
    return keyer_.queued();
  }
  int speed() {
    std::lock_guard lock(mutex_);
    return wpm_;
  }
  // KY text that did not fit, and KS that came while text was still being sent.
  int refused_text() {
    std::lock_guard lock(mutex_);
    return refused_text_;
  }
  int early_speed_changes() {
    std::lock_guard lock(mutex_);
    return early_speed_changes_;
  }
  // Questions sent and not yet answered, at most, over the run.
  int most_unanswered() {
    std::lock_guard lock(mutex_);
    return most_unanswered_;
  }

  // The keyer's clock stops (the text it holds stays there) until let_time_pass(), or goes on.
  void freeze(bool frozen) {
    std::lock_guard lock(mutex_);
    catch_up();
    frozen_ = frozen;
  }
  void let_time_pass(std::chrono::nanoseconds time) {
    std::lock_guard lock(mutex_);
    keyer_.let_time_pass(time.count(), wpm_);
  }

  // While held, "KY;" gets no answer until hold_answers(false).
  void hold_answers(bool held) {
    std::lock_guard lock(mutex_);
    holding_ = held;
    if (!held) {
      for (; unanswered_ > 0; --unanswered_) answer_room();
    }
  }
  // The radio reports each speed it is set to, as one in a reporting mode might.
  void report_speed_sets(bool on) {
    std::lock_guard lock(mutex_);
    echo_speed_ = on;
  }
  void set_line_up(bool up) {
    std::lock_guard lock(mutex_);
    up_ = up;
  }
  // The line came back: later replies carry the next generation; the radio was switched off
  // and on meanwhile, at speed wpm.
  void come_back(int wpm) {
    std::lock_guard lock(mutex_);
    ++generation_;
    keyer_.clear();
    wpm_ = wpm;
    for (auto& [word, r] : store_) r.data.clear();
    store("KS", speed_text());
  }

  bool line_up() override {
    std::lock_guard lock(mutex_);
    return up_;
  }
  k2term::stored_reply reply(std::string_view word) override {
    std::lock_guard lock(mutex_);
    const auto found = store_.find(std::string(word));
    return found == store_.end() ? k2term::stored_reply{} : found->second;
  }
  std::uint64_t generation() override {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  std::optional<std::uint64_t> refusals_before(std::string_view, std::uint64_t) override {
    return std::nullopt;
  }
  std::optional<int> filter_width(int, int) override { return std::nullopt; }
  int stored_fd() override { return stored_[0]; }

  bool send(std::string_view commands) override {
    std::lock_guard lock(mutex_);
    if (!up_) return false;
    catch_up();
    writes_.emplace_back(commands);
    while (!commands.empty()) {
      const std::size_t end = commands.find(';');
      act_on(commands.substr(0, end));
      commands.remove_prefix(end == std::string_view::npos ? commands.size() : end + 1);
    }
    return true;
  }

 private:
  using clock = std::chrono::steady_clock;

  void catch_up() {
    const auto now = clock::now();
    if (!frozen_) keyer_.let_time_pass(std::chrono::nanoseconds(now - last_).count(), wpm_);
    last_ = now;
  }

  std::string speed_text() const {
    std::string digits = std::to_string(wpm_);
    return std::string(3 - digits.size(), '0') + digits;
  }

  void store(const std::string& word, const std::string& data) {
    k2term::stored_reply& r = store_[word];
    r.data = data;
    ++r.count;
    r.generation = generation_;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stored_[1], &byte, 1);
  }

  void answer_room() { store("KY", keyer_.has_room() ? "0" : "1"); }

  void act_on(std::string_view command) {
    if (command == "KY") {
      if (!holding_) return answer_room();
      most_unanswered_ = std::max(most_unanswered_, ++unanswered_);
    } else if (command.starts_with("KY ")) {
      const std::string_view text = command.substr(3);
      if (text.size() > k2sim::keyer::message_length || !keyer_.add(text)) ++refused_text_;
    } else if (command.starts_with("KS") && command.size() == 5) {
      if (!keyer_.queued().empty()) ++early_speed_changes_;
      wpm_ = std::stoi(std::string(command.substr(2)));
      if (echo_speed_) store("KS", speed_text());
    } else if (command == "RX") {
      keyer_.clear();
    }
    most_unanswered_ = std::max(most_unanswered_, unanswered_);
  }

  std::mutex mutex_;
  k2sim::keyer keyer_;
  int wpm_;
  clock::time_point last_ = clock::now();
  bool up_ = true;
  bool holding_ = false;
  bool frozen_ = false;
  bool echo_speed_ = false;
  int unanswered_ = 0;
  int most_unanswered_ = 0;
  int refused_text_ = 0;
  int early_speed_changes_ = 0;
  std::uint64_t generation_ = 1;
  std::map<std::string, k2term::stored_reply> store_;
  std::vector<std::string> writes_;
  int stored_[2] = {-1, -1};
};
