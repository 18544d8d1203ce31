// One request at work against the radio, as a command's handler sees it: the request, what the
// radio has reported, and the ways a handler moves on. A handler is called each time the
// request can move: at its start, and after each query or set it asked for is done. It looks
// at what it needs (have), and returns one step: an answer, a set for the radio, or nothing
// yet, when the words it found missing are asked for and it is called again once they are in.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/rigctl_protocol.h"
#include "net/rigctl_turns.h"
#include "net/transmit_guard.h"
#include "radio/morse_link.h"
#include "radio/rig_link.h"

namespace k2term {

/// What a session shares beyond the radio and the turns; each part may be absent.
struct session_context {
  /// The client, "ADDRESS:PORT", as the operator's status lines name it.
  std::string peer;
  /// Told what the client's PTT sets did, so that its transmission ends with it.
  transmit_guard* transmit = nullptr;
  /// The sender of CW text; without it send_morse, stop_morse and KEYSPD are not offered.
  morse_link* morse = nullptr;
};

/// What a handler does next.
struct rigctl_step {
  /// The request's whole answer: it is done.
  std::optional<std::string> answer;
  /// A set for the radio: its commands, each ended by ";" ...
  std::string commands;
  /// ... the words whose stored replies it makes out of date ...
  std::vector<std::string> words;
  /// ... and the radio's reports that show it carried out (see rigctl_turns).
  std::vector<expected_report> confirm;
};

/// The request a handler works on.
class rigctl_job {
 public:
  /// All three outlive the job.
  rigctl_job(rig_link& rig, rigctl_turns& turns, const session_context& context)
      : rig_(rig), turns_(turns), context_(context) {}

  /// A new request: nothing done for it yet.
  void start(rigctl::request req);

  const rigctl::request& request() const { return request_; }
  const session_context& context() const { return context_; }

  /// True when the radio's word is known now; otherwise the word is noted to be asked for
  /// (SM, TQ and PC, which the radio never reports by itself, are asked for each request).
  bool have(std::string_view word);
  /// have for each word, so that all that are missing are asked for in one query.
  bool have_all(std::initializer_list<std::string_view> words);
  /// The data of word's newest reply; call once have(word) is true.
  std::string value(std::string_view word) { return rig_.reply(word).data; }
  /// The VFO (0 for A, 1 for B) target names, once the receive or transmit VFO it may depend
  /// on is known.
  std::optional<int> vfo_of(rigctl::vfo target);
  /// The VFO the radio receives on, when that is known now; nothing is asked for it.
  std::optional<int> receive_vfo_if_known();
  /// See rig_link::radio_silent.
  bool radio_silent() { return rig_.radio_silent(); }
  /// See rig_link::filter_width.
  std::optional<int> filter_width(int mode, int n) { return rig_.filter_width(mode, n); }

  /// The request's sets the radio has carried out so far.
  int sets_done() const { return sets_done_; }
  /// The turns a set of several planned at its first call (an offset change), for its own use.
  std::vector<std::string>& planned() { return planned_; }
  /// Where a set of several turns is in its own plan (0 at the start), for its own use.
  int& stage() { return stage_; }

  /// The answer to a read: the values in the request's form.
  rigctl_step answer(const std::vector<rigctl::answer_value>& values) const;
  /// The answer "RPRT code" in the request's form.
  rigctl_step status(int code) const;
  /// The answer to a stored reply that does not read as it should.
  rigctl_step bad_reply() const { return status(rigctl::status::protocol_error); }
  /// A set of the radio, and the reports that show it carried out.
  static rigctl_step set(std::string commands, std::vector<std::string> words,
                         std::vector<expected_report> confirm = {});
  /// A set in one turn: the set until the radio has carried it out, then the answer ok.
  rigctl_step set_once(std::string commands, std::vector<std::string> words,
                       std::vector<expected_report> confirm = {}) const;
  /// Nothing yet: the words have() found missing are asked for.
  static rigctl_step waiting() { return {}; }

  // The session's side.

  /// The words have() found missing in this call of the handler, to be asked for.
  std::vector<std::string> take_missing();
  /// A query of the request's has answered words.
  void answered(const std::vector<std::string>& words);
  /// A set of the request's has been carried out.
  void carried_out() { ++sets_done_; }

 private:
  rig_link& rig_;
  rigctl_turns& turns_;
  const session_context& context_;
  rigctl::request request_;
  std::vector<std::string> missing_;  // words have() found not known
  std::vector<std::string> fresh_;    // words answered by this request's own queries
  int sets_done_ = 0;
  int stage_ = 0;
  std::vector<std::string> planned_;
};

// Reading the radio's stored replies.

/// The leading decimal digits of a stored reply (at most max of them) as a number; nullopt
/// for data that does not start with them, or is empty.
std::optional<std::int64_t> reply_digits(const std::string& data, std::size_t max = 11);

/// A VFO report (FR, FT): 0 for A, 1 for B.
std::optional<int> vfo_number(const std::string& data);

/// The library's name of VFO 0 or 1.
std::string_view vfo_name(int number);

/// The radio's word for the frequency of VFO 0 or 1: FA or FB.
std::string frequency_word(int vfo_number);

/// What the radio's IF report says of RIT and XIT.
struct offset_report {
  int offset_hz;
  bool rit;
  bool xit;
};

/// Reads an IF report: 11 digits of frequency, 5 spaces, the offset's sign and 4 digits, the
/// RIT flag and the XIT flag, then the rest.
std::optional<offset_report> read_offsets(const std::string& data);

}  // namespace k2term
