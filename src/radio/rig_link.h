// The seam between the radio inside k2term and the parts that serve others with it (the network
// port, the sender of CW text): the values the radio has reported and a way to put commands on
// its serial line, and nothing more. Those parts never touch the controller, the reply store's
// guard or the serial descriptor themselves; the controller side implements this in
// controller_link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace k2term {

/// One word of the reply store as the port sees it.
struct stored_reply {
  /// Data of the newest reply of the word, without the word and without the ";".
  std::string data;
  /// How many replies of the word have arrived so far; 0 when the radio never reported it.
  /// It only grows, over the whole run, so a reader that remembers it can tell when a newer
  /// reply has come.
  std::uint64_t count = 0;
  /// The line generation (rig_link::generation) the newest reply arrived in. A reply from an
  /// older generation came from the line before it was lost: the radio may have been retuned
  /// while unplugged, so it is not the radio's word now.
  std::uint64_t generation = 0;
  /// Where the newest reply stands among all replies stored, of every word (one count over
  /// the whole run, 0 for none): of two words, the one with the higher order was reported
  /// last, e.g. a filter width reported before the newest mode report is the old mode's.
  std::uint64_t order = 0;
};

/// Who keys the transmitter for someone who may go away without unkeying it.
enum class transmit_holder {
  network_clients,  ///< a client of the network port sent T with a non-zero value
  keyer,            ///< CW text handed to the radio's keyer may still be keying
};

/// The radio behind the reply store and the serial line. Every call returns at once or
/// after a bounded wait for the line's guard; none waits for the radio to answer.
class rig_link {
 public:
  virtual ~rig_link() = default;

  /// False while the serial device is lost: nothing stored may be answered then.
  virtual bool line_up() = 0;

  /// True while the radio answers nothing (switched off, a cable or speed fault): the line is
  /// up, but the radio is not there to answer.
  virtual bool radio_silent() { return false; }

  /// The newest reply of word (two upper-case letters, e.g. "FA", "SM", "TQ", "ID", "K2").
  virtual stored_reply reply(std::string_view word) = 0;

  /// The line's generation: 1 for the line opened at start, one more each time the line
  /// comes back after a loss. Replies stamped with an older one are not current.
  virtual std::uint64_t generation() = 0;

  /// How many refusals ("?;", the radio's answer to a command it does not carry out) had
  /// arrived when reply number count of word arrived (only "ID" and "K2", the port's
  /// markers, and "KY", the keyer's room answers, are remembered, the newest 256 of each);
  /// nullopt when that reply has not come or is no longer remembered. Two markers sent
  /// around a set, or two room questions around KY text, tell by the difference whether the
  /// radio refused it.
  virtual std::optional<std::uint64_t> refusals_before(std::string_view word,
                                                       std::uint64_t count) = 0;

  /// How many refusals have arrived so far, over the whole run; nullopt where they are not
  /// counted. A refusal that comes after a set went out, and before anything sent after the
  /// set can have been answered, is the set's own when nothing sent before the set was still
  /// waiting for the radio: its verdict is in at once.
  virtual std::optional<std::uint64_t> refusals() { return std::nullopt; }

  /// Width in Hz of crystal filter n (1 to 4) in mode (the MD digit: each mode has filters
  /// of its own), once the radio has reported it in that mode in an extended filter report
  /// (FWxxxxn...).
  virtual std::optional<int> filter_width(int mode, int n) = 0;

  /// Writes commands (one or more ";"-ended texts, e.g. "FA00014060120;") to the radio
  /// whole, through the same guard as the keys' commands. Returns false when the line is
  /// lost or did not take the text.
  virtual bool send(std::string_view commands) = 0;

  /// How many texts send() and send_after() have put on the line so far, from every thread,
  /// counted with the writes; nullopt where they are not counted. Whoever knows the number of
  /// its own newest text can then tell that nothing has been sent since.
  virtual std::optional<std::uint64_t> texts_sent() { return std::nullopt; }

  /// What send_after did.
  enum class after { sent, not_sent, another_first };

  /// Writes commands as send() does, but only while texts_sent() is still count, so that they
  /// follow text number count with nothing between: sent (they are text count + 1), not_sent
  /// (as send()'s false), or another_first (another text has gone since, and nothing is
  /// written). A link that counts texts implements this too.
  virtual after send_after(std::string_view commands, std::uint64_t count) {
    (void)commands, (void)count;
    return after::another_first;
  }

  /// A descriptor that becomes readable whenever a reply is stored. The port drains it
  /// (it is non-blocking) and then looks at the replies it waits for. Each call gives the
  /// caller one of its own, so that the port and the keyer never drain each other's
  /// wake-ups: a reader calls it once.
  virtual int stored_fd() = 0;

  /// How many times the program has unkeyed the radio by itself for the holders of the
  /// transmitter while it could not serve them (a stop, Ctrl-Z): a holder keyed before this
  /// grew holds the transmitter no longer.
  virtual std::uint64_t program_unkeys() { return 0; }

  /// How many network clients are connected now, told by the port each time it changes: while
  /// any is, the program checks that the radio still reports by itself.
  virtual void clients_connected(std::size_t count) { (void)count; }

  /// Records a client's request (inbound) or an answer to it in the byte trace, when one is
  /// kept; client names the connection ("127.0.0.1:40312").
  virtual void trace_client(std::string_view client, bool inbound, std::string_view text) {
    (void)client, (void)inbound, (void)text;
  }

  /// Shows the operator one status line (without its newline), among the radio's own.
  virtual void show_status(std::string_view line) { (void)line; }

  /// who holds the transmitter keyed (held) or no longer does. While any holder holds it,
  /// every way out of the program sends the radio "RX;" first, and a line that comes back is
  /// told "RX;" before anything else is answered: whoever asked may be gone. A transmission
  /// the operator started on the radio itself is never held.
  virtual void hold_transmitter(transmit_holder who, bool held) { (void)who, (void)held; }
};

}  // namespace k2term
