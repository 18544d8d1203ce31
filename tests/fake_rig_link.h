// A radio behind the rig_link seam for the network port's tests: a reply store the test
// fills, a record of what was sent, and, when asked, a radio that answers queries, reports
// its sets the way the K2 transceiver does in AI2 and refuses what it is told to refuse.
// Safe to use from the test's thread while the server's thread reads it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "radio/rig_link.h"

namespace k2term {

class fake_rig_link : public rig_link {
 public:
  /// What the radio does with what it is sent.
  enum class behaviour {
    silent,     ///< nothing comes back, and what was sent is gone
    answering,  ///< answers at once
    paused,     ///< holds everything and answers it, in order, on resume()
  };

  fake_rig_link() {
    if (::pipe2(stored_, O_NONBLOCK | O_CLOEXEC) != 0) stored_[0] = stored_[1] = -1;
  }
  ~fake_rig_link() override {
    ::close(stored_[0]);
    ::close(stored_[1]);
  }
  fake_rig_link(const fake_rig_link&) = delete;
  fake_rig_link& operator=(const fake_rig_link&) = delete;

  // Stores a reply of word, as the receive thread does when the radio sends one; the
  // radio then holds that value.
  void report(const std::string& word, const std::string& data) {
    std::lock_guard lock(mutex_);
    radio_[word] = data;
    store(word, data);
  }

  // The radio answers a query of word with data, and then the marker behind it.
  void answer(const std::string& word, const std::string& data) {
    report(word, data);
    report("ID", "017");
  }

  // Sets what the radio holds, so that a query of word is answered with data.
  void hold(const std::string& word, const std::string& data) {
    std::lock_guard lock(mutex_);
    radio_[word] = data;
  }

  // The radio answers queries of the words it holds, and reports each set it is sent.
  void answer_queries(bool on) { set_behaviour(on ? behaviour::answering : behaviour::silent); }

  void set_behaviour(behaviour how) {
    std::lock_guard lock(mutex_);
    how_ = how;
  }

  // A paused radio answers everything it was sent, in order, and answers at once from now.
  void resume() {
    std::lock_guard lock(mutex_);
    how_ = behaviour::answering;
    for (const std::string& text : std::exchange(held_, {})) act_on(text);
  }

  // Sets of these words are refused ("?;") and change nothing.
  void refuse_sets_of(std::set<std::string> words) {
    std::lock_guard lock(mutex_);
    refused_ = std::move(words);
  }

  void set_line_up(bool up) {
    std::lock_guard lock(mutex_);
    up_ = up;
  }

  // The width of filter n in every mode, or in one.
  void set_filter_width(int n, std::optional<int> width, int only_mode = -1) {
    std::lock_guard lock(mutex_);
    for (int mode = 0; mode <= 9; ++mode) {
      if (only_mode < 0 || mode == only_mode) widths_[mode][n - 1] = width;
    }
  }

  // Each text given to send, whole, in order.
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // Each command the radio has been sent, without ";" and without the markers.
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& text : sent_) {
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find(';', at);
        const std::string command = text.substr(at, end - at);
        if (command != "ID") out.push_back(command);
        at = end == std::string::npos ? text.size() : end + 1;
      }
    }
    return out;
  }

  void clear_sent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

  // The RIT/XIT offset and switches the radio holds, as its IF report gives them.
  int offset() {
    std::lock_guard lock(mutex_);
    return offset_;
  }

  bool line_up() override {
    std::lock_guard lock(mutex_);
    return up_;
  }

  stored_reply reply(std::string_view word) override {
    std::lock_guard lock(mutex_);
    const auto found = store_.find(std::string(word));
    return found == store_.end() ? stored_reply{} : found->second;
  }

  std::uint64_t generation() override {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  std::optional<std::uint64_t> refusals_before(std::string_view word,
                                               std::uint64_t count) override {
    std::lock_guard lock(mutex_);
    const auto found = refusals_at_.find({std::string(word), count});
    if (found == refusals_at_.end()) return std::nullopt;
    return found->second;
  }

  // The radio refuses a command: "?;" arrives.
  void refuse() {
    std::lock_guard lock(mutex_);
    ++refusals_;
    wake();
  }

  // The line came back: the store empties, and later replies carry the next generation.
  void new_generation() {
    std::lock_guard lock(mutex_);
    ++generation_;
    for (auto& [word, r] : store_) r.data.clear();
    held_.clear();
    wake();
  }

  std::optional<int> filter_width(int mode, int n) override {
    std::lock_guard lock(mutex_);
    return mode >= 0 && mode <= 9 && n >= 1 && n <= 4 ? widths_[mode][n - 1] : std::nullopt;
  }

  bool send(std::string_view commands) override {
    std::lock_guard lock(mutex_);
    return send_locked(commands);
  }

  std::optional<std::uint64_t> refusals() override {
    std::lock_guard lock(mutex_);
    return refusals_;
  }

  std::optional<std::uint64_t> texts_sent() override {
    std::lock_guard lock(mutex_);
    return texts_;
  }

  after send_after(std::string_view commands, std::uint64_t count) override {
    std::lock_guard lock(mutex_);
    if (texts_ != count) return after::another_first;
    return send_locked(commands) ? after::sent : after::not_sent;
  }

  int stored_fd() override { return stored_[0]; }

  void trace_client(std::string_view client, bool inbound, std::string_view text) override {
    std::lock_guard lock(mutex_);
    traced_.push_back(std::string(client) + (inbound ? " < " : " > ") + std::string(text));
  }

  // What trace_client recorded: "ADDRESS:PORT < request" and "ADDRESS:PORT > answer".
  std::vector<std::string> traced() {
    std::lock_guard lock(mutex_);
    return traced_;
  }

  void show_status(std::string_view line) override {
    std::lock_guard lock(mutex_);
    status_lines_.emplace_back(line);
  }

  // The status lines shown so far, taken.
  std::vector<std::string> take_status_lines() {
    std::lock_guard lock(mutex_);
    return std::exchange(status_lines_, {});
  }

  void hold_transmitter(transmit_holder who, bool held) override {
    std::lock_guard lock(mutex_);
    held_by_[static_cast<int>(who)] = held;
  }

  // Whether who holds the transmitter, as last said.
  bool transmitter_held(transmit_holder who = transmit_holder::network_clients) {
    std::lock_guard lock(mutex_);
    return held_by_[static_cast<int>(who)];
  }

 private:
  bool send_locked(std::string_view commands) {
    ++texts_;
    if (!up_) return false;
    sent_.emplace_back(commands);
    if (how_ == behaviour::answering) act_on(std::string(commands));
    if (how_ == behaviour::paused) held_.emplace_back(commands);
    return true;
  }

  void store(const std::string& word, const std::string& data) {
    stored_reply& r = store_[word];
    r.data = data;
    ++r.count;
    r.generation = generation_;
    r.order = ++replies_;
    if (word == "ID" || word == "K2") refusals_at_[{word, r.count}] = refusals_;
    wake();
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stored_[1], &byte, 1);
  }

  std::string if_report() const {
    char text[64];
    std::snprintf(text, sizeof text, "00014060120     %c%04d%c%c 0000200000 ",
                  offset_ < 0 ? '-' : '+', std::abs(offset_), rit_ ? '1' : '0', xit_ ? '1' : '0');
    return text;
  }

  // What the radio does with commands: a bare word is a query, anything longer a set.
  void act_on(std::string_view commands) {
    while (!commands.empty()) {
      const std::size_t end = commands.find(';');
      const std::string command(commands.substr(0, end));
      commands.remove_prefix(end == std::string_view::npos ? commands.size() : end + 1);
      if (command.size() < 2) continue;
      const std::string word = command.substr(0, 2);
      const bool query = command.size() == 2 && word != "TX" && word != "RX" && word != "RU" &&
                         word != "RD" && word != "RC";
      if (!query && refused_.count(word) != 0) {
        ++refusals_;
        wake();
        continue;
      }
      if (word == "TX" || word == "RX") {
        radio_["TQ"] = std::string(1, word == "TX" ? '1' : '0');
        continue;
      }
      if (word == "RU" || word == "RD" || word == "RC" || word == "RT" || word == "XT") {
        if (word == "RU") offset_ += 10;
        if (word == "RD") offset_ -= 10;
        if (word == "RC") offset_ = 0;
        if (word == "RT" && !query) rit_ = command[2] == '1';
        if (word == "XT" && !query) xit_ = command[2] == '1';
        radio_["IF"] = if_report();
        continue;
      }
      if (word == "IF") radio_["IF"] = if_report();
      if (!query) {
        // A filter set keeps the width report as it was: the fake knows no filters.
        if (word != "FW") radio_[word] = command.substr(2);
        if (word == "FR") radio_["FT"] = command.substr(2);
      }
      const auto held = radio_.find(word);
      if (held != radio_.end()) store(word, held->second);
      if (!query && word == "FR") store("FT", radio_["FT"]);
    }
  }

  std::mutex mutex_;
  bool up_ = true;
  behaviour how_ = behaviour::silent;
  std::vector<std::string> held_;
  std::set<std::string> refused_;
  std::map<std::string, stored_reply> store_;
  std::uint64_t generation_ = 1;
  std::uint64_t replies_ = 0;
  std::uint64_t refusals_ = 0;
  std::uint64_t texts_ = 0;
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> refusals_at_;
  std::map<std::string, std::string> radio_{{"ID", "017"}, {"K2", "2"}};
  std::optional<int> widths_[10][4];
  std::vector<std::string> sent_;
  std::vector<std::string> traced_;
  std::vector<std::string> status_lines_;
  bool held_by_[2] = {false, false};
  int offset_ = 0;
  bool rit_ = false;
  bool xit_ = false;
  int stored_[2] = {-1, -1};
};

}  // namespace k2term
