#include "cw/morse_sender.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

namespace k2term {
namespace {

using clock = keyer_estimate::clock;
using namespace std::chrono_literals;

// How long past the reckoned end of the text before a speed mark its KS goes out: the radio's
// own delay in starting, and a reckoning that cannot be exact. Late only lengthens a gap;
// early would change the speed of the last character.
clock::duration drain_margin(int wpm) {
  return 30ms + keyer_estimate::dot(wpm);
}

// How long after its reckoned end text handed to the radio is taken to be keying still, for
// the hold of the transmitter: the reckoning may be short, and an RX; too many on the way out
// costs nothing.
constexpr clock::duration keying_margin = 1s;

// A full buffer is asked again once about half of what it holds has gone: a few questions a
// message whatever the buffer's size, and never so late that it runs dry.
constexpr std::size_t most_awaited = 12;
constexpr clock::duration shortest_wait = 20ms;
constexpr clock::duration longest_wait = 2s;
constexpr clock::duration after_failed_write = 250ms;

// Characters of a message shown on its status line.
constexpr std::size_t shown_length = 60;

std::optional<int> speed_in(std::string_view data) {
  int wpm = 0;
  const char* end = data.data() + data.size();
  const auto [stop, error] = std::from_chars(data.data(), end, wpm);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return wpm;
}

std::string speed_command(int wpm) {
  char digits[4];
  digits[0] = static_cast<char>('0' + wpm / 100 % 10);
  digits[1] = static_cast<char>('0' + wpm / 10 % 10);
  digits[2] = static_cast<char>('0' + wpm % 10);
  digits[3] = '\0';
  return std::string("KS") + digits + ";";
}

// The next chunk: at most a chunk's length, and where the text goes on past it, ending after
// the last space in it, so that only a word longer than a chunk is split.
std::size_t chunk_of(std::string_view text) {
  if (text.size() <= morse_sender::chunk_length) return text.size();
  const std::size_t space = text.substr(0, morse_sender::chunk_length).rfind(' ');
  return space == std::string_view::npos ? morse_sender::chunk_length : space + 1;
}

std::string shown(std::string_view text) {
  if (text.size() <= shown_length) return std::string(text);
  return std::string(text.substr(0, shown_length - 3)) + "...";
}

}  // namespace

morse_sender::morse_sender(rig_link& rig, status_line status)
    : rig_(rig), status_(std::move(status)) {}

morse_sender::~morse_sender() {
  stop();
}

std::string morse_sender::start() {
  if (thread_.joinable()) return "the CW sender runs already";
  if (!wake_.valid()) return "cannot start the CW sender: no descriptor for its wake-ups";
  {
    const std::lock_guard lock(guard_);
    stopping_ = false;
    keep_room_ = true;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::string("cannot start the CW sender: ") + std::strerror(e.code().value());
  }
  return {};
}

void morse_sender::stop() {
  {
    const std::lock_guard lock(guard_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  std::vector<done_call> calls;
  {
    const std::lock_guard lock(guard_);
    for (piece& p : waiting_) {
      if (p.what == piece::kind::done) calls.push_back(std::move(p.done));
    }
    waiting_.clear();
    waiting_characters_ = 0;
  }
  for (const done_call& call : calls) call();
}

void morse_sender::wake() {
  wake_.wake();
}

std::size_t morse_sender::send(const morse_text& text, std::string_view from, done_call done) {
  std::vector<std::string> lines;
  bool call_now = false;
  std::size_t kept = 0;
  {
    const std::lock_guard lock(guard_);
    const auto now = clock::now();
    if (stopping_) {
      call_now = static_cast<bool>(done);
    } else {
      const bool busy = busy_locked(now);
      std::string characters = text.characters;
      std::vector<morse_text::speed_change> changes = text.speed_changes;
      // A message that follows one still going is parted from it by a word space.
      const bool parted = line_ended_ && busy && !characters.empty() && characters.front() != ' ';
      if (parted) {
        characters.insert(0, " ");
        for (auto& change : changes) ++change.at;
      }

      std::deque<piece> pieces;
      std::size_t budget = max_waiting - waiting_characters_;
      std::size_t dropped = 0;
      int steps_kept = 0;
      std::size_t at = 0;
      const auto add_characters = [&](std::size_t end) {
        const std::size_t take = std::min(end - at, budget);
        if (take > 0)
          pieces.push_back(piece::of(piece::kind::characters, characters.substr(at, take)));
        budget -= take;
        kept += take;
        dropped += end - at - take;
        at = end;
      };
      for (const auto& change : changes) {
        add_characters(change.at);
        if (dropped > 0) break;
        pieces.push_back(piece::speed(change.step));
        steps_kept += change.step;
      }
      add_characters(characters.size());
      // Text cut short keeps the speed it started with.
      if (dropped > 0 && steps_kept != 0) pieces.push_back(piece::speed(-steps_kept));
      if (kept > 0 && (line_ended_ || !busy)) {
        pieces.push_front(piece::of(
            piece::kind::notice, "CW from " + std::string(from) + ": " + shown(text.characters)));
      }
      if (done) pieces.push_back(piece::call(std::move(done)));

      for (piece& p : pieces) {
        if (waiting_.size() >= max_pieces) {
          // Nothing of it will go out: a caller waiting for it is told so at once.
          if (p.what == piece::kind::done) {
            done = std::move(p.done);
            call_now = true;
          }
          if (p.what == piece::kind::characters) {
            kept -= p.text.size();
            dropped += p.text.size();
          }
          continue;
        }
        if (p.what == piece::kind::characters) waiting_characters_ += p.text.size();
        if (p.what == piece::kind::characters && !waiting_.empty() &&
            waiting_.back().what == piece::kind::characters) {
          waiting_.back().text += p.text;
        } else {
          waiting_.push_back(std::move(p));
        }
      }
      if (dropped > 0 && !overflowing_) {
        overflowing_ = true;
        lines.push_back("CW: text dropped: more than " + std::to_string(max_waiting) +
                        " characters waiting");
      }
      if (!characters.empty() || text.ends_line) line_ended_ = text.ends_line;
      // What is kept is the front of the text, the word space first.
      if (parted && kept > 0) --kept;
    }
  }
  wake();
  for (const std::string& line : lines) {
    if (status_) status_(line);
  }
  if (call_now) done();
  return kept;
}

morse_link::queued morse_sender::send_text(std::string_view text, std::string_view from) {
  morse_text message = read_morse_text(text, speed_marks::off);
  message.ends_line = true;  // a request is a message: the next is parted from it
  queued result;
  result.characters = message.characters.size();
  if (result.characters > 0) result.dropped = result.characters - send(message, from);
  return result;
}

bool morse_sender::abort() {
  std::vector<done_call> calls;
  std::size_t dropped = 0;
  bool stop_radio = false;
  {
    const std::lock_guard turn_lock(line_turn_);
    {
      const std::lock_guard lock(guard_);
      const auto now = clock::now();
      dropped = waiting_characters_;
      for (piece& p : waiting_) {
        if (p.what == piece::kind::done) calls.push_back(std::move(p.done));
      }
      waiting_.clear();
      waiting_characters_ = 0;
      mark_offset_ = 0;
      line_ended_ = false;
      overflowing_ = false;
      stop_radio = estimate_.drained_by(now) + drain_margin(estimate_.speed()) > now;
      estimate_.clear();
    }
    if (stop_radio) rig_.send("RX;");
  }
  wake();
  if (status_ && (dropped > 0 || stop_radio)) {
    status_(dropped > 0 ? "CW stopped: " + std::to_string(dropped) + " characters not sent"
                        : std::string("CW stopped"));
  }
  for (const done_call& call : calls) call();
  return dropped > 0 || stop_radio;
}

void morse_sender::set_speed(int wpm) {
  {
    const std::lock_guard lock(guard_);
    logger_wpm_ = std::clamp(wpm, lowest_wpm, highest_wpm);
  }
  wake();
}

void morse_sender::reset_speed() {
  {
    const std::lock_guard lock(guard_);
    logger_wpm_ = start_wpm_;
    mark_offset_ = 0;
  }
  wake();
}

std::optional<int> morse_sender::speed() {
  const std::lock_guard lock(guard_);
  if (const auto wanted = wanted_speed_locked()) return wanted;
  return radio_wpm_;
}

bool morse_sender::busy_locked(clock::time_point now) {
  return !waiting_.empty() || estimate_.held(now) > 0;
}

std::optional<int> morse_sender::wanted_speed_locked() const {
  const std::optional<int> base = logger_wpm_ ? logger_wpm_ : reported_wpm_;
  if (!base) return std::nullopt;
  return std::clamp(*base + mark_offset_, lowest_wpm, highest_wpm);
}

void morse_sender::drop_waiting_locked(std::string_view why) {
  std::size_t dropped = 0;
  for (piece& p : waiting_) {
    if (p.what == piece::kind::done) calls_due_.push_back(std::move(p.done));
    if (p.what == piece::kind::characters) dropped += p.text.size();
  }
  waiting_.clear();
  waiting_characters_ = 0;
  mark_offset_ = 0;
  line_ended_ = false;
  overflowing_ = false;
  if (dropped > 0) {
    lines_due_.push_back("CW: " + std::to_string(dropped) +
                         " characters not sent: " + std::string(why));
  }
}

void morse_sender::learn_from_radio_locked(clock::time_point now) {
  const std::uint64_t generation = rig_.generation();
  if (generation != generation_) {
    // A line that came back may lead to a radio switched off and on meanwhile: its buffer
    // empty, its speed its own.
    generation_ = generation;
    estimate_.clear();
    radio_wpm_.reset();
    reported_wpm_.reset();
    own_speed_sent_ = false;
    room_ = false;
    asking_ = false;
  }
  const stored_reply speed = rig_.reply("KS");
  if (speed.count > speed_reports_seen_) {
    speed_reports_seen_ = speed.count;
    const auto wpm = speed_in(speed.data);
    if (wpm && speed.generation == generation) {
      if (!start_wpm_) start_wpm_ = wpm;
      // A radio that reports the speed it was just set to must not have the speed marks
      // added to it again: only another speed is the radio's own.
      if (!own_speed_sent_ || wpm != radio_wpm_) reported_wpm_ = wpm;
      if (!own_speed_sent_) {
        radio_wpm_ = wpm;
        estimate_.set_speed(*wpm, now);
      }
    }
  }
  if (asking_) {
    const stored_reply room = rig_.reply("KY");
    if (room.count >= answer_count_ && room.generation == generation) {
      asking_ = false;
      silent_since_.reset();
      room_ = room.data == "0";
      if (!room_) {
        const std::size_t held = estimate_.held(now);
        const auto wait =
            held == 0
                ? 100ms
                : estimate_.sent_by(std::clamp<std::size_t>(held / 2, 1, most_awaited), now) - now;
        ask_again_at_ = now + std::clamp<clock::duration>(wait, shortest_wait, longest_wait);
      }
    } else if (now >= asked_at_ + answer_limit) {
      // Lost, or so late that another question is due. A late answer still tells of the
      // buffer after the last text, for no text goes while a question is open.
      asking_ = false;
      if (!silent_since_) silent_since_ = asked_at_;
    }
  }
  if (silent_since_ && now - *silent_since_ >= silence_limit) {
    silent_since_.reset();
    drop_waiting_locked("the radio does not answer");
  }
}

morse_sender::turn morse_sender::next_turn_locked(clock::time_point now) {
  turn t;
  learn_from_radio_locked(now);
  if (!rig_.line_up()) {
    // The first drop of a loss is told: a logger that goes on sending does not fill the screen.
    const std::size_t lines_before = lines_due_.size();
    drop_waiting_locked("the radio's line is lost");
    if (loss_told_) {
      lines_due_.resize(lines_before);
    } else if (lines_due_.size() > lines_before) {
      loss_told_ = true;
    }
    return t;
  }
  loss_told_ = false;
  if (now < write_again_at_) {
    t.wake_at = write_again_at_;
    return t;
  }

  // What waits at the front and needs nothing from the radio, or only its room.
  std::string text_command;
  while (!waiting_.empty()) {
    piece& front = waiting_.front();
    if (front.what == piece::kind::notice) {
      lines_due_.push_back(std::move(front.text));
      waiting_.pop_front();
    } else if (front.what == piece::kind::done && room_) {
      calls_due_.push_back(std::move(front.done));
      waiting_.pop_front();
    } else if (front.what == piece::kind::speed_step) {
      const auto drained = estimate_.drained_by(now) + drain_margin(estimate_.speed());
      if (drained > now) {
        t.wake_at = drained;
        break;
      }
      const int span = highest_wpm - lowest_wpm;
      mark_offset_ = std::clamp(mark_offset_ + front.step, -span, span);
      waiting_.pop_front();
    } else {
      if (front.what == piece::kind::characters && room_) {
        t.chunk = chunk_of(front.text);
        text_command = "KY " + front.text.substr(0, t.chunk) + ";";
      }
      break;
    }
  }
  if (waiting_.empty()) overflowing_ = false;

  if (const auto wanted = wanted_speed_locked(); wanted && wanted != radio_wpm_) {
    t.new_speed = wanted;
    t.commands = speed_command(*wanted);
  }
  t.commands += text_command;
  t.text_command_end = t.commands.size();

  // More to send after this turn's text: ask whether the radio has room for it.
  const bool more_after = t.chunk > 0
                              ? waiting_.size() > 1 || t.chunk < waiting_.front().text.size()
                              : !waiting_.empty();
  const bool room_after = room_ && t.chunk == 0;
  // After each chunk, and once at start, the radio is asked even with nothing more to send:
  // an answer in hand lets the next message go at once. Room only grows until the next chunk.
  const bool keep_an_answer = t.chunk > 0 || keep_room_;
  if ((more_after || keep_an_answer) && !room_after && !asking_) {
    if (now >= ask_again_at_ || keep_an_answer) {
      keep_room_ = false;
      t.room_answers = rig_.reply("KY").count;
      t.asks_room = true;
      t.commands += "KY;";
    } else {
      t.wake_at = t.wake_at ? std::min(*t.wake_at, ask_again_at_) : ask_again_at_;
    }
  }
  if (asking_) {
    t.wants_answer = true;
    const auto limit = asked_at_ + answer_limit;
    t.wake_at = t.wake_at ? std::min(*t.wake_at, limit) : limit;
  }
  // Silence counts only while text waits: a radio switched on after a quiet spell gets the
  // next message as a radio that answers.
  if (waiting_.empty()) silent_since_.reset();
  if (silent_since_) {
    const auto limit = *silent_since_ + silence_limit;
    t.wake_at = t.wake_at ? std::min(*t.wake_at, limit) : limit;
  }
  return t;
}

void morse_sender::after_turn_locked(const turn& t, bool sent, clock::time_point now) {
  if (!sent) {
    // A stalled or lost line: the text stays, and is tried again after a pause (or dropped
    // when the line is found lost, or the silence goes on too long).
    if (!silent_since_) silent_since_ = now;
    write_again_at_ = now + after_failed_write;
    return;
  }
  if (t.new_speed) {
    estimate_.set_speed(*t.new_speed, now);
    radio_wpm_ = t.new_speed;
    own_speed_sent_ = true;
  }
  if (t.chunk > 0 && !waiting_.empty()) {
    piece& front = waiting_.front();
    estimate_.handed(std::string_view(front.text).substr(0, t.chunk), t.text_command_end, now);
    front.text.erase(0, t.chunk);
    waiting_characters_ -= t.chunk;
    if (front.text.empty()) waiting_.pop_front();
    room_ = false;
  }
  if (t.asks_room) {
    asking_ = true;
    answer_count_ = t.room_answers + 1;
    asked_at_ = now;
  }
}

void morse_sender::hold_transmitter(bool keying) {
  if (keying == holding_) return;
  holding_ = keying;
  rig_.hold_transmitter(transmit_holder::keyer, keying);
}

void morse_sender::run() {
  const int stored = rig_.stored_fd();
  for (;;) {
    turn t;
    std::vector<std::string> lines;
    std::vector<done_call> calls;
    {
      const std::lock_guard turn_lock(line_turn_);
      std::unique_lock lock(guard_);
      if (stopping_) break;
      t = next_turn_locked(clock::now());
      if (!t.commands.empty()) {
        lock.unlock();
        if (t.chunk > 0) hold_transmitter(true);  // before the text can key
        const bool sent = rig_.send(t.commands);
        lock.lock();
        after_turn_locked(t, sent, clock::now());
      }
      const auto now = clock::now();
      const auto keying_until =
          estimate_.drained_by(now) + drain_margin(estimate_.speed()) + keying_margin;
      if (keying_until > now) {
        t.keying = true;
        t.wake_at = t.wake_at ? std::min(*t.wake_at, keying_until) : keying_until;
      }
      lines.swap(lines_due_);
      calls.swap(calls_due_);
    }
    hold_transmitter(t.keying);
    for (const std::string& line : lines) {
      if (status_) status_(line);
    }
    for (const done_call& call : calls) call();
    // Something went out: the next turn follows at once.
    if (!t.commands.empty()) continue;

    pollfd fds[2] = {{wake_.read_fd(), POLLIN, 0},
                     {stored, static_cast<short>(t.wants_answer && stored >= 0 ? POLLIN : 0), 0}};
    int timeout = -1;
    if (t.wake_at) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*t.wake_at - clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    // Without a descriptor for new replies, an awaited answer is looked for now and then.
    if (t.wants_answer && stored < 0) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    char drain[64];
    if (fds[0].revents & POLLIN) wake_.drain();
    if (fds[1].revents & POLLIN) {
      while (::read(stored, drain, sizeof drain) > 0) {
      }
    }
  }
}

}  // namespace k2term
