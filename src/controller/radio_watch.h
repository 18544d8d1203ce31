// Whether the radio answers: a radio that says nothing after its greeting is told of (the cable,
// the line's speed, its computer interface), and one that was switched off and on, which comes
// back without its reports, is noticed and greeted again. I/O-free: the receive loop tells it
// what happened and when, and does what it says.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace k2term {

/// The radio's side of the conversation as the receive loop sees it. Used on the receive thread
/// only.
class radio_watch {
 public:
  using clock = std::chrono::steady_clock;

  /// How long a question of the program's may go unanswered before the radio counts as silent:
  /// most commands are answered within 20 ms, and a host should allow 100 ms.
  static constexpr std::chrono::seconds silence_limit{3};
  /// How often the radio is asked its reporting mode while someone relies on its reports (a
  /// network client, or the service with nobody at the keys): "AI;" and its answer "AI2;" are
  /// 8 characters in 10 s, under 0.2 % of the line.
  static constexpr std::chrono::seconds check_period{10};

  /// The line that says the radio is silent, with what to look at.
  static constexpr std::string_view silent_line =
      "Radio silent: no answer for 3 s (check the cable, that the radio's line is set to 4800 "
      "baud, and that its computer interface is on)";
  /// The line that says it answers again.
  static constexpr std::string_view answering_line = "Radio answering";
  /// The line that says it came back without its reports (switched off and on).
  static constexpr std::string_view reports_off_line =
      "Radio reports nothing by itself (switched off and on?): its reports asked for again";

  /// What the receive loop is to do now.
  struct actions {
    bool ask_reporting_mode = false;  ///< send "AI;"
    bool greet_again = false;  ///< forget what the radio said, greet it again (reports, questions)
    bool forget = false;       ///< forget what the radio said: it may have changed meanwhile
    std::string line;          ///< a status line to print, or ""
  };

  /// The greeting went out, at the start or on a line that came back.
  void greeted(clock::time_point now);
  /// A whole reply came from the radio.
  actions heard(clock::time_point now);
  /// The radio answered "AI;" with its reporting mode (the digit): anything but reports of
  /// every change (AI2, or AI3, which acts alike) means it was switched off and on.
  actions reporting_mode(char mode);
  /// The line went away: nothing is asked until it has come back and been greeted.
  void lost();
  /// Whether the radio's state is checked every check_period: while a network client is
  /// connected, or always with nobody at the keys. Interactively with no client the idle line
  /// stays silent.
  void keep_checking(bool on, clock::time_point now);
  /// What is due at now: a check, or the silence to be told.
  actions due(clock::time_point now);
  /// When due() has something to do; nullopt for nothing.
  std::optional<clock::time_point> deadline() const;

  /// True once the radio was found silent, until it answers again.
  bool silent() const { return silent_; }

 private:
  void ask(clock::time_point now);

  bool up_ = false;  // a line is open and greeted
  bool checking_ = false;
  bool silent_ = false;
  std::optional<clock::time_point> asked_at_;  // the oldest question not answered yet
  clock::time_point next_check_{};
};

}  // namespace k2term
