// A radio behind the rig_link seam for the CW sender's tests: the simulated K2's own keyer
// buffer, emptying at its speed on the real clock, answering "KY;" as the radio does and
// taking KY text, KS and RX. It records each write, and counts what a correct sender never
// does: text sent while the buffer said it was full, and a speed change while text is still
// being sent. Its answers can come late (in order, as a radio's do behind a busy line), be
// lost, or be held back; it refuses ("?;") text that does not fit, or text it is told to
// refuse, and remembers the refusals against its KY answers as the reply store does. Safe to
// use from the test's thread while the sender's thread writes to it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "radio/rig_link.h"
#include "sim/keyer.h"

class fake_keyer_rig : public k2term::rig_link {
 public:
  using clock = std::chrono::steady_clock;

  explicit fake_keyer_rig(int wpm = 40) : wpm_(wpm) {
    if (::pipe2(stored_, O_NONBLOCK | O_CLOEXEC) != 0) stored_[0] = stored_[1] = -1;
    store("KS", speed_text());
    courier_ = std::thread([this] { deliver(); });
  }
  ~fake_keyer_rig() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    due_changed_.notify_all();
    courier_.join();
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
  // KY text the radio refused: text that did not fit, and text it was told to refuse.
  int refused_text() {
    std::lock_guard lock(mutex_);
    return refused_text_;
  }
  // Of those, the text that did not fit: a sender that counts its answers right never sends it.
  int overfull_text() {
    std::lock_guard lock(mutex_);
    return overfull_text_;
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
  // Questions that came while answers were held, still unanswered.
  std::size_t held_answers() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // KY answers stored so far.
  std::uint64_t answers() {
    std::lock_guard lock(mutex_);
    return store_["KY"].count;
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

  // While held, "KY;" gets no answer until hold_answers(false); each is answered then as the
  // buffer was when the question came.
  void hold_answers(bool held) {
    std::lock_guard lock(mutex_);
    holding_ = held;
    if (!held) {
      for (const std::string& data : held_) store("KY", data);
      unanswered_ -= static_cast<int>(held_.size());
      held_.clear();
    }
  }
  // The next question is answered `late` after it came; what the radio answers after it
  // waits behind it, a little apart, as on a line.
  void answer_next_late(clock::duration late) {
    std::lock_guard lock(mutex_);
    late_next_ = late;
  }
  // The next `count` questions are never answered: lost on the line.
  void lose_next_questions(int count) {
    std::lock_guard lock(mutex_);
    to_lose_ = count;
  }
  // The next `count` KY texts are refused, fitting or not.
  void refuse_next_texts(int count) {
    std::lock_guard lock(mutex_);
    to_refuse_ = count;
  }
  // Before each of the next `count` KY texts, the refusal of a command written just before it
  // by someone else: a key's command the radio does not carry out while it transmits.
  void refuse_a_command_before_next_texts(int count) {
    std::lock_guard lock(mutex_);
    foreign_refusals_ = count;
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
  std::optional<std::uint64_t> refusals_before(std::string_view word,
                                               std::uint64_t count) override {
    std::lock_guard lock(mutex_);
    if (word != "KY") return std::nullopt;
    const auto found = refusals_at_answer_.find(count);
    if (found == refusals_at_answer_.end()) return std::nullopt;
    return found->second;
  }
  std::optional<int> filter_width(int, int) override { return std::nullopt; }
  int stored_fd() override { return stored_[0]; }

  bool send(std::string_view commands) override {
    std::lock_guard lock(mutex_);
    if (!up_) return false;
    if (foreign_refusals_ > 0 && commands.find("KY ") != std::string_view::npos) {
      another_writes_first();
    }
    take(commands);
    return true;
  }
  std::optional<std::uint64_t> texts_sent() override {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  after send_after(std::string_view commands, std::uint64_t count) override {
    std::lock_guard lock(mutex_);
    if (foreign_refusals_ > 0 && commands.find("KY ") != std::string_view::npos) {
      another_writes_first();
    }
    if (count != texts_) return after::another_first;
    if (!up_) return after::not_sent;
    take(commands);
    return after::sent;
  }


 private:
  // A reply on its way: an answer to "KY;" (its data) or a refusal (empty word).
  struct on_the_way {
    clock::time_point at;
    std::string word;
    std::string data;
  };
  static constexpr auto reply_spacing = std::chrono::milliseconds(20);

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
    if (word.empty()) {
      ++refusals_;
    } else {
      k2term::stored_reply& r = store_[word];
      r.data = data;
      ++r.count;
      r.generation = generation_;
      if (word == "KY") refusals_at_answer_[r.count] = refusals_;
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stored_[1], &byte, 1);
  }

  // A reply goes at once, unless one before it is still on its way or it is to come late.
  void reply_in_turn(const std::string& word, const std::string& data, clock::duration late) {
    const auto now = clock::now();
    if (on_the_way_.empty() && late == clock::duration::zero()) return store(word, data);
    auto at = now + late;
    if (!on_the_way_.empty()) at = std::max(at, on_the_way_.back().at + reply_spacing);
    on_the_way_.push_back({at, word, data});
    due_changed_.notify_all();
  }

  void deliver() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closing_) return;
      if (on_the_way_.empty()) {
        due_changed_.wait(lock);
        continue;
      }
      const auto at = on_the_way_.front().at;
      if (clock::now() < at) {
        due_changed_.wait_until(lock, at);
        continue;
      }
      const on_the_way reply = on_the_way_.front();
      on_the_way_.pop_front();
      if (reply.word == "KY") --unanswered_;
      store(reply.word, reply.data);
    }
  }

  // Someone else's command, which the radio refuses, goes to the line just before the text.
  void another_writes_first() {
    --foreign_refusals_;
    ++texts_;
    reply_in_turn("", "", clock::duration::zero());
  }

  void take(std::string_view commands) {
    catch_up();
    ++texts_;
    writes_.emplace_back(commands);
    while (!commands.empty()) {
      const std::size_t end = commands.find(';');
      act_on(commands.substr(0, end));
      commands.remove_prefix(end == std::string_view::npos ? commands.size() : end + 1);
    }
  }

  void act_on(std::string_view command) {
    if (command == "KY") {
      ++unanswered_;
      most_unanswered_ = std::max(most_unanswered_, unanswered_);
      const std::string room = keyer_.has_room() ? "0" : "1";
      if (to_lose_ > 0) {
        --to_lose_;
      } else if (holding_) {
        held_.push_back(room);
      } else {
        const auto late = late_next_;
        late_next_ = clock::duration::zero();
        if (late == clock::duration::zero() && on_the_way_.empty()) --unanswered_;
        reply_in_turn("KY", room, late);
      }
    } else if (command.starts_with("KY ")) {
      const std::string_view text = command.substr(3);
      const bool fits = text.size() <= k2sim::keyer::message_length &&
                        keyer_.queued().size() + text.size() <= k2sim::keyer::capacity;
      if (!fits) ++overfull_text_;
      if (fits && to_refuse_ > 0) {
        --to_refuse_;
      } else if (fits) {
        keyer_.add(text);
        return;
      }
      ++refused_text_;
      reply_in_turn("", "", clock::duration::zero());
    } else if (command.starts_with("KS") && command.size() == 5) {
      if (!keyer_.queued().empty()) ++early_speed_changes_;
      wpm_ = std::stoi(std::string(command.substr(2)));
      if (echo_speed_) reply_in_turn("KS", speed_text(), clock::duration::zero());
    } else if (command == "RX") {
      keyer_.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable due_changed_;
  k2sim::keyer keyer_;
  int wpm_;
  clock::time_point last_ = clock::now();
  bool up_ = true;
  bool holding_ = false;
  bool frozen_ = false;
  bool echo_speed_ = false;
  bool closing_ = false;
  clock::duration late_next_{};
  int to_lose_ = 0;
  int to_refuse_ = 0;
  int foreign_refusals_ = 0;
  int unanswered_ = 0;
  int most_unanswered_ = 0;
  int refused_text_ = 0;
  int overfull_text_ = 0;
  int early_speed_changes_ = 0;
  std::uint64_t generation_ = 1;
  std::uint64_t refusals_ = 0;
  std::uint64_t texts_ = 0;  // written to the line, by anyone
  std::map<std::uint64_t, std::uint64_t> refusals_at_answer_;  // KY answer count: refusals then
  std::map<std::string, k2term::stored_reply> store_;
  std::vector<std::string> held_;
  std::deque<on_the_way> on_the_way_;
  std::vector<std::string> writes_;
  int stored_[2] = {-1, -1};
  std::thread courier_;  // last: it starts once everything above is there
};
