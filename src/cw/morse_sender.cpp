#include "cw/morse_sender.h"

#include <cstring>
#include <system_error>
#include <utility>

#include "base/quiet_thread.h"

namespace k2term {
namespace {

using clock = keyer_estimate::clock;
using namespace std::chrono_literals;

// How long after its reckoned end text handed to the radio is taken to be keying still, for
// the hold of the transmitter: the reckoning may be short, and an RX; too many on the way out
// costs nothing.
constexpr clock::duration keying_margin = 1s;

constexpr clock::duration after_failed_write = 250ms;

// Characters of a message shown on its status line.
constexpr std::size_t shown_length = 60;

// The room question. The text goes between two of them, so that the radio's refusal of it
// arrives between their answers and nowhere else.
constexpr std::string_view room_question = "KY;";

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

std::string more_stops(std::uint64_t n) {
  return "CW stopped " + counted(n, "more time");
}
std::string more_overflows(std::uint64_t n) {
  return "CW: text dropped " + counted(n, "more time") + ": more than " +
         std::to_string(morse_sender::max_waiting) + " characters waiting";
}
std::string more_drops(std::uint64_t n) {
  return "CW: text not sent " + counted(n, "more time");
}

}  // namespace

morse_sender::morse_sender(rig_link& rig, status_line status)
    : rig_(rig),
      status_(std::move(status)),
      stops_told_(more_stops),
      overflows_told_(more_overflows),
      drops_told_(more_drops) {}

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
    thread_ = start_quiet_thread([this] {
      name_this_thread("morse");
      run();
    });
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
  due_out dropped;
  {
    const std::lock_guard lock(guard_);
    clear_waiting_locked();
    dropped = take_due_locked();
  }
  deliver(dropped);
}

void morse_sender::wake() {
  wake_.wake();
}

void morse_sender::deliver(const due_out& due) const {
  for (const std::string& line : due.lines) {
    if (status_) status_(line);
  }
  for (const done_call& call : due.calls) call(true);
  for (const done_call& call : due.dropped) call(false);
}

std::size_t morse_sender::send(const morse_text& text, std::string_view from, done_call done) {
  due_out due;
  std::size_t kept = 0;
  {
    const std::lock_guard lock(guard_);
    const auto now = clock::now();
    if (stopping_) return 0;
    const bool busy = busy_locked(now);
    std::string characters = text.characters;
    std::vector<morse_text::speed_change> changes = text.speed_changes;
    // A message that follows one still going is parted from it by a word space.
    const bool parted = line_ended_ && busy && !characters.empty() && characters.front() != ' ';
    if (parted) {
      characters.insert(characters.begin(), ' ');
      for (auto& change : changes) ++change.at;
    }

    std::deque<piece> pieces;
    std::size_t budget = max_waiting - waiting_characters_;
    std::size_t dropped = 0;
    bool steps_kept = false;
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
      steps_kept = true;
    }
    add_characters(characters.size());
    // Text cut short keeps the speed it started with.
    if (dropped > 0 && steps_kept) {
      pieces.push_front(piece::of(piece::kind::speed_save));
      pieces.push_back(piece::of(piece::kind::speed_back));
    }
    if (kept > 0 && (line_ended_ || !busy)) {
      pieces.push_front(piece::of(piece::kind::notice,
                                  "CW from " + std::string(from) + ": " + shown(text.characters)));
    }
    if (done) pieces.push_back(piece::call(std::move(done)));

    for (piece& p : pieces) {
      if (waiting_.size() >= max_pieces) {
        // Nothing of it will go out: a caller waiting for it is told so at once.
        if (p.what == piece::kind::done) due_.dropped.push_back(std::move(p.done));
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
      tell_locked(
          overflows_told_,
          "CW: text dropped: more than " + std::to_string(max_waiting) + " characters waiting",
          now);
    }
    if (!characters.empty() || text.ends_line) line_ended_ = text.ends_line;
    // What is kept is the front of the text, the word space first.
    if (parted && kept > 0) --kept;
    due = take_due_locked();
  }
  wake();
  deliver(due);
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

bool morse_sender::abort(stopped_by who) {
  due_out due;
  std::size_t dropped = 0;
  bool stop_radio = false;
  {
    const std::lock_guard turn_lock(line_turn_);
    {
      const std::lock_guard lock(guard_);
      const auto now = clock::now();
      dropped = clear_waiting_locked();
      text_out_ = 0;
      stop_radio = estimate_.surely_drained_by(now) > now;
      estimate_.clear();
      if (dropped > 0 || stop_radio) {
        std::string line = dropped > 0
                               ? "CW stopped: " + counted(dropped, "character") + " not sent"
                               : std::string("CW stopped");
        if (who == stopped_by::operator_at_keyboard) {
          due_.lines.push_back(std::move(line));
        } else {
          tell_locked(stops_told_, std::move(line), now);
        }
      }
      due = take_due_locked();
    }
    if (stop_radio) rig_.send("RX;");
  }
  wake();
  deliver(due);
  return dropped > 0 || stop_radio;
}

void morse_sender::set_speed(int wpm) {
  {
    const std::lock_guard lock(guard_);
    speed_.set(wpm);
  }
  wake();
}

void morse_sender::reset_speed() {
  {
    const std::lock_guard lock(guard_);
    speed_.reset();
  }
  wake();
}

std::optional<int> morse_sender::speed() {
  const std::lock_guard lock(guard_);
  return speed_.known();
}

bool morse_sender::busy_locked(clock::time_point now) {
  return !waiting_.empty() || estimate_.held(now) > 0;
}

void morse_sender::tell_locked(status_throttle& cause, std::string line, clock::time_point now) {
  if (auto shown_line = cause.pass(std::move(line), now)) due_.lines.push_back(*shown_line);
}

// Everything waiting goes, the marks' speed with it; the calls waiting for it are told so.
std::size_t morse_sender::clear_waiting_locked() {
  std::size_t dropped = 0;
  for (piece& p : waiting_) {
    if (p.what == piece::kind::done) due_.dropped.push_back(std::move(p.done));
    if (p.what == piece::kind::characters) dropped += p.text.size();
  }
  waiting_.clear();
  waiting_characters_ = 0;
  speed_.forget_marks();
  line_ended_ = false;
  overflowing_ = false;
  return dropped;
}

bool morse_sender::drop_waiting_locked(std::string_view why, std::size_t gone_already) {
  const std::size_t dropped = clear_waiting_locked() + gone_already;
  if (dropped == 0) return false;
  tell_locked(drops_told_,
              "CW: " + counted(dropped, "character") + " not sent: " + std::string(why),
              clock::now());
  return true;
}

void morse_sender::learn_from_radio_locked(clock::time_point now) {
  const std::uint64_t generation = rig_.generation();
  if (generation != generation_) {
    // A line that came back may lead to a radio switched off and on meanwhile: its buffer
    // empty, its speed its own, and the questions asked on the old line gone with it. Text
    // from before the loss never goes out later, even when the loss was too short to see.
    if (generation_ != 0 && !loss_told_) drop_waiting_locked("the radio's line is lost");
    generation_ = generation;
    estimate_.clear();
    estimate_.forget_room();
    question_text_.reset();
    speed_.new_line();
    room_.restart(rig_.reply("KY").count);
  }
  if (const auto wpm = speed_.reported(rig_.reply("KS"), generation)) {
    estimate_.set_speed(*wpm, now);
  }
  const stored_reply answers = rig_.reply("KY");
  const keyer_room::news news = room_.look(
      answers.count, answers.data,
      [this](std::uint64_t n) { return rig_.refusals_before("KY", n); }, now);
  if (news.heard && room_.room() && !room_.asking()) estimate_.room_said(now);
  if (news.full) ask_again_at_ = estimate_.ask_again_at(now);
  // The text is not in the radio: it and what waits behind it go, and nobody is told that
  // they went. What the radio holds before it may still be keying. (After an abort the
  // verdict is on text stopped already.)
  if (news.refused && text_out_ > 0) {
    estimate_.take_back(text_out_, now);
    drop_waiting_locked("the radio refused them", text_out_);
  }
  if (!room_.asking()) text_out_ = 0;
  if (news.silent) drop_waiting_locked("the radio does not answer");
}

// Takes what waits at the front and needs nothing from the radio but the end of what it
// keys, or its room; true once the front waits for the radio.
bool morse_sender::take_front_locked(turn& t, clock::time_point now) {
  piece& front = waiting_.front();
  switch (front.what) {
    case piece::kind::notice:
      due_.lines.push_back(std::move(front.text));
      break;
    case piece::kind::done:
      if (!room_.room()) return true;
      due_.calls.push_back(std::move(front.done));
      break;
    case piece::kind::speed_save:
      speed_.save();
      break;
    case piece::kind::speed_step:
    case piece::kind::speed_back: {
      const auto drained = estimate_.surely_drained_by(now);
      if (drained > now) {
        t.wake_by(drained);
        return true;
      }
      if (front.what == piece::kind::speed_back) {
        speed_.back();
      } else {
        speed_.step(front.step);
      }
      break;
    }
    case piece::kind::characters:
      return true;
  }
  waiting_.pop_front();
  return false;
}

morse_sender::turn morse_sender::next_turn_locked(clock::time_point now) {
  turn t;
  learn_from_radio_locked(now);
  for (status_throttle* cause : {&stops_told_, &overflows_told_, &drops_told_}) {
    if (auto line = cause->due(now)) due_.lines.push_back(*line);
    if (const auto at = cause->deadline()) t.wake_by(*at);
  }
  if (!rig_.line_up()) {
    // The first drop of a loss is told: a logger that goes on sending does not fill the screen.
    if (loss_told_) {
      clear_waiting_locked();
    } else {
      loss_told_ = drop_waiting_locked("the radio's line is lost");
    }
    return t;
  }
  loss_told_ = false;
  if (now < write_again_at_) {
    t.wake_by(write_again_at_);
    return t;
  }

  while (!waiting_.empty() && !take_front_locked(t, now)) {
  }
  if (waiting_.empty()) overflowing_ = false;

  if ((t.new_speed = speed_.to_send())) t.commands = keyer_speed::command(*t.new_speed);
  t.on_line = rig_.texts_sent();
  if (!waiting_.empty() && waiting_.front().what == piece::kind::characters && room_.room()) {
    // The text between two questions: the room after it, and the radio's verdict on it. The
    // one in front is the question whose answer gave the room when nothing has gone to the
    // line since (the speed before the text is k2term's own, and always taken).
    t.chunk = chunk_of(waiting_.front().text);
    t.what = keyer_room::write::text_between;
    if (question_text_ && t.on_line == question_text_) {
      t.what = keyer_room::write::text_after_question;
    } else {
      t.commands += room_question;
    }
    t.commands += "KY " + waiting_.front().text.substr(0, t.chunk) + ";";
    t.text_command_end = t.commands.size();
    t.commands += room_question;
    t.asks_room = true;
  } else if ((!waiting_.empty() || keep_room_) && !room_.room() && !room_.asking()) {
    // More to send, or once at start: an answer in hand lets the next message go at once.
    // Room only grows until the next chunk, so one answer of room is enough.
    if (now >= ask_again_at_ || keep_room_) {
      keep_room_ = false;
      t.commands += room_question;
      t.asks_room = true;
      t.what = keyer_room::write::question;
    } else {
      t.wake_by(ask_again_at_);
    }
  }
  if (waiting_.empty()) room_.nothing_waiting();
  if (room_.asking() || t.asks_room) t.wants_answer = true;
  if (const auto due = room_.deadline()) t.wake_by(*due);
  return t;
}

// Writes the turn's commands. Text that must follow the last question with nothing between
// goes only so; whatever else goes after the count the turn read, so that its number on the
// line is known, or as it can.
morse_sender::written morse_sender::write(const turn& t) {
  if (t.what == keyer_room::write::text_after_question) {
    switch (rig_.send_after(t.commands, *t.on_line)) {
      case rig_link::after::sent:
        return {true, false, *t.on_line + 1};
      case rig_link::after::not_sent:
        return {false, false, std::nullopt};
      case rig_link::after::another_first:
        return {false, true, std::nullopt};  // the next turn puts a question in front
    }
  }
  if (t.on_line && rig_.send_after(t.commands, *t.on_line) == rig_link::after::sent) {
    return {true, false, *t.on_line + 1};
  }
  return {rig_.send(t.commands), false, std::nullopt};
}

void morse_sender::after_turn_locked(const turn& t, const written& out, clock::time_point now) {
  if (out.again) return;
  question_text_ = t.asks_room ? out.number : std::nullopt;
  if (!out.sent) {
    // A stalled or lost line: the text stays, and is tried again after a pause (or dropped
    // when the line is found lost, or the silence goes on too long).
    room_.write_failed(now);
    write_again_at_ = now + after_failed_write;
    return;
  }
  if (t.new_speed) {
    estimate_.set_speed(*t.new_speed, now);
    speed_.sent(*t.new_speed);
  }
  if (t.chunk > 0 && !waiting_.empty()) {
    piece& front = waiting_.front();
    estimate_.handed(std::string_view(front.text).substr(0, t.chunk), t.text_command_end, now);
    front.text.erase(0, t.chunk);
    waiting_characters_ -= t.chunk;
    if (front.text.empty()) waiting_.pop_front();
  }
  if (t.asks_room) {
    room_.asked(t.what, now);
    text_out_ = t.chunk;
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
    due_out due;
    {
      const std::lock_guard turn_lock(line_turn_);
      std::unique_lock lock(guard_);
      if (stopping_) break;
      t = next_turn_locked(clock::now());
      if (!t.commands.empty()) {
        lock.unlock();
        if (t.chunk > 0) hold_transmitter(true);  // before the text can key
        const written out = write(t);
        lock.lock();
        after_turn_locked(t, out, clock::now());
      }
      const auto now = clock::now();
      const auto keying_until = estimate_.surely_drained_by(now) + keying_margin;
      if (keying_until > now) {
        t.keying = true;
        t.wake_by(keying_until);
      }
      due = take_due_locked();
    }
    hold_transmitter(t.keying);
    deliver(due);
    // Something went out: the next turn follows at once.
    if (!t.commands.empty()) continue;

    // Without a descriptor for new replies, an awaited answer is looked for now and then.
    if (t.wants_answer && stored < 0) t.wake_by(clock::now() + 10ms);
    if (!wake_.sleep(t.wants_answer ? stored : -1, t.wake_at)) break;
  }
}

}  // namespace k2term
