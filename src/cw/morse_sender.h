// The one way CW text reaches the radio: text from the keyer port and from the network port's
// clients waits here and goes to the radio's keyer in KY commands, each only once the radio has
// said it has room, with the speed changes at their place in the text.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/status_throttle.h"
#include "base/wake_pipe.h"
#include "cw/keyer_estimate.h"
#include "cw/keyer_room.h"
#include "cw/keyer_speed.h"
#include "cw/morse_text.h"
#include "radio/morse_link.h"
#include "radio/rig_link.h"

namespace k2term {

/// Sends CW through the radio's keyer on a thread of its own. It has at most one write of its
/// own waiting for the radio's answers (a "KY;" that asks for room, or the two around a chunk
/// of text), so the keys' commands and the network port's take their turns between its
/// commands; and it sleeps while it has nothing to send. Every public call may come from any
/// thread.
///
/// A speed change inside a text waits until the radio has sent the text before it, since a KS
/// may act at once on what the radio already holds; a speed set from outside the text acts at
/// once, on what the radio holds too, and is the speed the marks that follow count from.
///
/// While text it handed the radio may still be keying, the sender holds the transmitter
/// (rig_link::hold_transmitter): a way out of the program then stops it with "RX;".
class morse_sender final : public morse_link {
 public:
  /// Shows the operator one line: that a message starts, that CW was stopped or text dropped.
  using status_line = std::function<void(std::string_view)>;
  /// Told once what became of a text: taken, when it has gone to the radio, the radio took
  /// it and has room again; not taken, when it was dropped instead (an abort, stop, a lost
  /// line, a radio that refuses it or does not answer, the bound).
  using done_call = std::function<void(bool taken)>;

  /// Characters waiting in k2term at most; the part of a text past it is not sent, and one
  /// status line says so until the waiting text has gone.
  static constexpr std::size_t max_waiting = 1024;
  /// Pieces of waiting text (runs of characters, speed changes, calls) at most, so that text
  /// cut into pieces by speed marks cannot grow past the bound either.
  static constexpr std::size_t max_pieces = 512;
  /// Most characters in one KY command: what the radio takes at a time.
  static constexpr std::size_t chunk_length = 24;
  /// A radio that answers nothing and takes nothing this long has the waiting text dropped.
  static constexpr std::chrono::milliseconds silence_limit = keyer_room::silence_limit;

  /// rig and status outlive the sender (status may be empty).
  morse_sender(rig_link& rig, status_line status);
  /// Stops the thread if it runs.
  ~morse_sender() override;
  morse_sender(const morse_sender&) = delete;
  morse_sender& operator=(const morse_sender&) = delete;

  /// Starts the sender's thread. Returns "" or why it cannot start. Called before the sender
  /// is shared: text sent before it waits for it.
  std::string start();
  /// Drops what waits (its done calls are told the text was not taken) and ends the thread.
  /// Nothing more is sent.
  void stop();

  /// Queues text behind what waits. `from` names the sender on the operator's status line.
  /// done, when given, is called once, never under the sender's guard: with true once the
  /// text has gone to the radio, the radio has taken it and its buffer has room again; with
  /// false once it is dropped instead. Returns how many of the text's characters will be sent
  /// (a word space put in front of it not counted).
  std::size_t send(const morse_text& text, std::string_view from, done_call done = {});

  /// A network client's text: each is a message of its own, and "+" and "-" are the Morse
  /// characters, not speed marks.
  queued send_text(std::string_view text, std::string_view from) override;
  /// abort(), for a network client.
  void stop_text() override { abort(); }

  /// Who stops the text: a client may send a stop with every datagram, so its stops are told
  /// once a second at most; the operator's own stop is always told.
  enum class stopped_by { client, operator_at_keyboard };

  /// Drops everything not yet handed to the radio and, when the radio may still be sending
  /// text from here, stops it ("RX;"). Quick: it waits at most for the one command being
  /// written. Returns true when it stopped anything.
  bool abort(stopped_by who = stopped_by::client);

  /// Sets the speed at once, clamped to the radio's 9 to 50 WPM: the speed the speed marks
  /// that follow count from.
  void set_speed(int wpm) override;
  /// Back to the speed the radio reported at start, the marks' changes forgotten.
  void reset_speed();
  /// The speed the radio keys at, as far as known: a speed set, and one a speed mark reached,
  /// count from the moment they are asked for, though the KS may still be on its way.
  std::optional<int> speed() override;

 private:
  struct piece {
    enum class kind {
      characters,
      speed_step,  // the marks' change of speed
      speed_save,  // the marks' speed at the start of a text cut short...
      speed_back,  // ...and back to it after what was kept of it
      notice,
      done
    };
    kind what = kind::characters;
    std::string text;  // characters, or the notice's status line
    int step = 0;      // speed_step
    done_call done;    // done

    static piece of(kind what, std::string text = {}) { return {what, std::move(text), 0, {}}; }
    static piece speed(int step) { return {kind::speed_step, {}, step, {}}; }
    static piece call(done_call done) { return {kind::done, {}, 0, std::move(done)}; }
  };
  // What one turn of the thread found to do.
  struct turn {
    std::string commands;
    std::size_t chunk = 0;             // characters of the front piece in the commands
    std::size_t text_command_end = 0;  // bytes up to the end of the KY text command
    std::optional<int> new_speed;
    bool asks_room = false;
    keyer_room::write what = keyer_room::write::question;
    std::optional<std::uint64_t> on_line;  // the texts on the line when the turn was chosen
    std::optional<keyer_estimate::clock::time_point> wake_at;
    bool wants_answer = false;
    bool keying = false;  // text handed to the radio may still be keying

    void wake_by(keyer_estimate::clock::time_point at) {
      wake_at = wake_at ? std::min(*wake_at, at) : at;
    }
  };

  // What is left to do once the guard is let go: status lines to show, and the calls of text
  // taken and of text dropped to make (never under the guard: they are the callers').
  struct due_out {
    std::vector<std::string> lines;
    std::vector<done_call> calls;
    std::vector<done_call> dropped;
  };
  due_out take_due_locked() { return std::exchange(due_, {}); }
  void deliver(const due_out& due) const;

  void run();
  turn next_turn_locked(keyer_estimate::clock::time_point now);
  bool take_front_locked(turn& t, keyer_estimate::clock::time_point now);
  // What became of a turn's write: sent; to be chosen again (another text went first); and
  // its number among the texts on the line, when known.
  struct written {
    bool sent = false;
    bool again = false;
    std::optional<std::uint64_t> number;
  };
  written write(const turn& t);
  void after_turn_locked(const turn& t, const written& out, keyer_estimate::clock::time_point now);
  void learn_from_radio_locked(keyer_estimate::clock::time_point now);
  bool busy_locked(keyer_estimate::clock::time_point now);
  std::size_t clear_waiting_locked();
  bool drop_waiting_locked(std::string_view why, std::size_t gone_already = 0);
  void tell_locked(status_throttle& cause, std::string line, keyer_estimate::clock::time_point now);
  void hold_transmitter(bool keying);
  void wake();

  rig_link& rig_;
  status_line status_;
  wake_pipe wake_;
  std::thread thread_;
  bool holding_ = false;  // the transmitter is held; the thread's alone

  // Held by the thread from choosing a command until it is written, and by abort(): text
  // chosen before an abort is on the line before its "RX;", never after.
  std::mutex line_turn_;

  // Guards everything below.
  std::mutex guard_;
  bool stopping_ = false;
  std::deque<piece> waiting_;
  std::size_t waiting_characters_ = 0;
  bool line_ended_ = false;   // the last text ended its line
  bool overflowing_ = false;  // text was dropped past the bound, and the operator told

  keyer_speed speed_;
  keyer_estimate estimate_;
  std::uint64_t generation_ = 0;  // the line the state below belongs to
  keyer_room room_;
  bool keep_room_ = false;    // ask once, with nothing to send, for an answer in hand
  std::size_t text_out_ = 0;  // characters of the chunk whose questions are out
  // The number on the line of the last write, when it asked for room and its number is known.
  std::optional<std::uint64_t> question_text_;
  keyer_estimate::clock::time_point ask_again_at_{};    // after KY1
  keyer_estimate::clock::time_point write_again_at_{};  // after a write the line did not take
  bool loss_told_ = false;  // the operator knows text is dropped while the line is lost

  // What a client can cause as often as it sends is told once a second at most.
  status_throttle stops_told_;
  status_throttle overflows_told_;
  status_throttle drops_told_;
  due_out due_;
};

}  // namespace k2term
