#include "net/rigctl_session.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace k2term {

namespace {

using rigctl::command;
using rigctl::level;
using rigctl::vfo;
namespace status = rigctl::status;

// The radio does not report these by itself, so a stored figure is never current: each
// read asks.
bool asked_every_time(std::string_view word) {
  return word == "SM" || word == "TQ" || word == "PC";
}

// The leading decimal digits of a stored reply (at most max of them) as a number.
std::optional<std::int64_t> digits(const std::string& data, std::size_t max = 11) {
  const std::size_t n = std::min(data.size(), max);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(data.data(), data.data() + n, value);
  if (error != std::errc() || end != data.data() + n || n == 0 || data[0] == '-') {
    return std::nullopt;
  }
  return value;
}

// A VFO report: 0 for A, 1 for B.
std::optional<int> vfo_number(const std::string& data) {
  if (data == "0") return 0;
  if (data == "1") return 1;
  return std::nullopt;
}

std::string_view vfo_name(int number) {
  return number == 0 ? "VFOA" : "VFOB";
}

std::string frequency_word(int vfo_number) {
  return vfo_number == 0 ? "FA" : "FB";
}

// What the radio's IF report says of RIT and XIT: "IF" + 11 digits of frequency, 5 spaces,
// the offset's sign and 4 digits, the RIT flag and the XIT flag, then the rest.
struct offset_report {
  int offset_hz;
  bool rit;
  bool xit;
};

std::optional<offset_report> read_offsets(const std::string& data) {
  if (data.size() < 23 || (data[16] != '+' && data[16] != '-')) return std::nullopt;
  const auto hz = digits(data.substr(17), 4);
  const auto flag = [&](char c) -> std::optional<bool> {
    if (c == '0' || c == '1') return c == '1';
    return std::nullopt;
  };
  const auto rit = flag(data[21]);
  const auto xit = flag(data[22]);
  if (!hz || !rit || !xit) return std::nullopt;
  return offset_report{static_cast<int>(data[16] == '-' ? -*hz : *hz), *rit, *xit};
}

// The radio's mode digits that share one set of filters with another: the two sidebands,
// CW and CW reverse, RTTY and RTTY reverse.
int filter_partner(int mode) {
  switch (mode) {
    case 1:
      return 2;
    case 2:
      return 1;
    case 3:
      return 7;
    case 7:
      return 3;
    case 6:
      return 9;
    case 9:
      return 6;
    default:
      return mode;
  }
}

bool reads_only(command what) {
  switch (what) {
    case command::get_powerstat:
    case command::get_freq:
    case command::get_mode:
    case command::get_vfo:
    case command::get_split_vfo:
    case command::get_split_freq:
    case command::get_split_mode:
    case command::get_ptt:
    case command::get_rit:
    case command::get_xit:
    case command::get_level:
      return true;
    default:
      return false;
  }
}

// The most offset commands (RU, RD, RC: 3 characters each) one turn sends, so that a large
// change waits its turns like any set and a key never waits behind more than these.
constexpr std::size_t offset_commands_per_turn = 8;

// The radio moves the RIT/XIT offset by 10 Hz for each RU or RD.
constexpr int offset_step_hz = 10;

}  // namespace

// What a request does next: ask the radio for words, change it, or answer.
struct rigctl_session::step {
  std::vector<std::string> ask;
  std::string commands;            // a set
  std::vector<std::string> words;  // the words the set changes
  std::optional<std::string> answer;
};

rigctl_session::~rigctl_session() {
  turns_.release(pending_);
}

std::optional<std::string> rigctl_session::run(std::string_view line, clock::time_point now) {
  if (rigctl::is_blank(line)) return std::string();
  request_ = rigctl::parse_request(line);
  if (auto answer = rigctl::answer_without_radio(request_)) {
    finished_ = request_.what == command::quit;
    return answer;
  }
  waiting_ = true;
  fresh_.clear();
  sets_done_ = 0;
  probed_ = false;
  steps_.clear();
  return advance(now);
}

std::optional<std::string> rigctl_session::resume(clock::time_point now) {
  if (!waiting_) return std::nullopt;
  return advance(now);
}

std::optional<rigctl_session::clock::time_point> rigctl_session::deadline() const {
  if (!pending_ || pending_->now != transaction::stage::queued) return std::nullopt;
  return deadline_;
}

bool rigctl_session::keying_on_line() const {
  return pending_ && request_.what == command::set_ptt && request_.transmit &&
         pending_->now == transaction::stage::on_line;
}

// What a PTT set did, for the guard of the transmitter: a set that keys counts as keying the
// radio once it has gone out, unless the radio refused it, since its answer may only be late.
void rigctl_session::note_ptt(transaction::stage outcome, clock::time_point now) {
  if (context_.transmit == nullptr || request_.what != command::set_ptt) return;
  using stage = transaction::stage;
  const std::string& client = context_.peer;
  if (!request_.transmit) {
    if (outcome == stage::carried_out) context_.transmit->unkeyed(client);
    return;
  }
  switch (outcome) {
    case stage::carried_out:
      context_.transmit->keyed(client, true, now);
      break;
    case stage::on_line:
    case stage::timed_out:
      context_.transmit->keyed(client, false, now);
      break;
    case stage::lost:
      // Lost with the line, it may have keyed the radio: the returning line is unkeyed. Lost
      // on a line that is up, it never left.
      if (rig_.line_up()) {
        context_.transmit->not_keyed(client);
      } else {
        context_.transmit->keyed(client, false, now);
      }
      break;
    default:  // refused, or still waiting for its turn
      context_.transmit->not_keyed(client);
      break;
  }
}

std::string rigctl_session::finish(int code) {
  if (pending_) note_ptt(pending_->now, now_);
  turns_.release(std::exchange(pending_, nullptr));
  waiting_ = false;
  return rigctl::format_status(request_, code);
}

std::optional<std::string> rigctl_session::advance(clock::time_point now) {
  now_ = now;
  for (;;) {
    if (!rig_.line_up()) return finish(status::io_error);
    if (pending_) {
      if (!pending_->finished()) {
        if (pending_->now == transaction::stage::queued && now >= deadline_) {
          return finish(status::timeout);
        }
        return std::nullopt;
      }
      const std::shared_ptr<transaction> done = std::exchange(pending_, nullptr);
      turns_.release(done);
      note_ptt(done->now, now);
      switch (done->now) {
        case transaction::stage::answered:
          for (const std::string& word : asked_) {
            // Asked and not answered: the radio does not give what the request reads.
            if (std::find(done->refreshed.begin(), done->refreshed.end(), word) ==
                done->refreshed.end()) {
              return finish(status::protocol_error);
            }
            fresh_.push_back(word);
          }
          break;
        case transaction::stage::carried_out:
          ++sets_done_;
          break;
        case transaction::stage::refused:
          return finish(status::rejected);
        case transaction::stage::timed_out:
          return finish(status::timeout);
        default:
          return finish(status::io_error);
      }
    }
    step next = plan();
    if (next.answer) {
      waiting_ = false;
      return next.answer;
    }
    if (!next.ask.empty()) {
      asked_ = next.ask;
      pending_ = turns_.ask(asked_);
    } else {
      pending_ = turns_.set(std::move(next.commands), std::move(next.words));
      if (context_.transmit != nullptr && request_.what == command::set_ptt && request_.transmit) {
        context_.transmit->keying(context_.peer);
      }
    }
    deadline_ = now + turn_wait;
    // A query joined may already be answered; otherwise the turns move it on.
    if (!pending_->finished()) return std::nullopt;
  }
}

// True when the radio's word is known now; otherwise the word is noted to be asked for.
bool rigctl_session::have(std::string_view word) {
  const bool known = std::find(fresh_.begin(), fresh_.end(), word) != fresh_.end() ||
                     (!asked_every_time(word) && turns_.current(word));
  if (!known && std::find(missing_.begin(), missing_.end(), word) == missing_.end()) {
    missing_.emplace_back(word);
  }
  return known;
}

// Every word is looked at, so that all that are missing are asked for in one query.
bool rigctl_session::have_all(std::initializer_list<std::string_view> words) {
  bool known = true;
  for (const std::string_view word : words) known = have(word) && known;
  return known;
}

// The VFO (0 for A, 1 for B) a request names, once the receive or transmit VFO it may
// depend on is known.
std::optional<int> rigctl_session::vfo_of(vfo target) {
  switch (target) {
    case vfo::a:
      return 0;
    case vfo::b:
      return 1;
    case vfo::current:
      if (!have("FR")) return std::nullopt;
      return vfo_number(rig_.reply("FR").data);
    case vfo::transmit:
      if (!have("FT")) return std::nullopt;
      return vfo_number(rig_.reply("FT").data);
  }
  return std::nullopt;
}

rigctl_session::step rigctl_session::plan() {
  missing_.clear();
  step next = reads_only(request_.what) ? plan_read() : plan_set();
  if (!next.answer && next.commands.empty()) {
    if (missing_.empty()) {
      // Nothing to ask and nothing to send: a stored reply did not read as it should.
      next.answer = finish(status::protocol_error);
    } else {
      next.ask = missing_;
    }
  }
  return next;
}

rigctl_session::step rigctl_session::plan_read() {
  step next;
  const auto value = [&](std::string_view word) { return rig_.reply(word).data; };
  const auto answer = [&](std::vector<rigctl::answer_value> values) {
    step done;
    done.answer = rigctl::format_values(request_, values);
    return done;
  };
  const auto bad_reply = [&] {
    step done;
    done.answer = finish(status::protocol_error);
    return done;
  };
  switch (request_.what) {
    case command::get_powerstat:
      return answer({{"Power Status", "1"}});
    case command::get_freq:
    case command::get_split_freq: {
      std::optional<int> which;
      if (request_.what == command::get_freq) {
        which = vfo_of(request_.target);
      } else if (const auto receiving = vfo_of(vfo::current)) {
        which = 1 - *receiving;  // the VFO that transmits in split
      }
      if (!which) return next;
      const std::string word = frequency_word(*which);
      if (!have(word)) return next;
      const auto hz = digits(value(word));
      if (!hz) return bad_reply();
      return answer({{request_.what == command::get_freq ? "Frequency" : "TX Frequency",
                      std::to_string(*hz)}});
    }
    case command::get_mode:
    case command::get_split_mode: {
      if (!have_all({"MD", "FW"})) return next;
      const auto mode = digits(value("MD"), 1);
      const auto name = mode ? rigctl::mode_name(static_cast<int>(*mode)) : std::nullopt;
      const auto width = digits(value("FW"), 4);
      if (!name || !width) return bad_reply();
      const bool split = request_.what == command::get_split_mode;
      return answer({{split ? "TX Mode" : "Mode", std::string(*name)},
                     {split ? "TX Passband" : "Passband", std::to_string(*width)}});
    }
    case command::get_vfo: {
      if (!have("FR")) return next;
      const auto receiving = vfo_number(value("FR"));
      if (!receiving) return bad_reply();
      return answer({{"VFO", std::string(vfo_name(*receiving))}});
    }
    case command::get_split_vfo: {
      if (!have_all({"FR", "FT"})) return next;
      const auto receiving = vfo_number(value("FR"));
      const auto transmitting = vfo_number(value("FT"));
      if (!receiving || !transmitting) return bad_reply();
      return answer({{"Split", *receiving == *transmitting ? "0" : "1"},
                     {"TX VFO", std::string(vfo_name(*transmitting))}});
    }
    case command::get_ptt: {
      if (!have("TQ")) return next;
      const std::string tq = value("TQ");
      if (tq != "0" && tq != "1") return bad_reply();
      return answer({{"PTT", tq}});
    }
    case command::get_rit:
    case command::get_xit: {
      if (!have("IF")) return next;
      const auto report = read_offsets(value("IF"));
      if (!report) return bad_reply();
      const bool rit = request_.what == command::get_rit;
      const bool on = rit ? report->rit : report->xit;
      return answer({{rit ? "RIT" : "XIT", std::to_string(on ? report->offset_hz : 0)}});
    }
    case command::get_level: {
      if (request_.what_level == level::keyspd) {
        if (context_.morse == nullptr) {
          step done;
          done.answer = finish(status::not_available);
          return done;
        }
        // The sender knows a speed it has just set before the radio has it.
        std::optional<std::int64_t> wpm = context_.morse->speed();
        if (!wpm) {
          if (!have("KS")) return next;
          wpm = digits(value("KS"), 3);
          if (!wpm) return bad_reply();
        }
        return answer({{"", std::to_string(*wpm)}});
      }
      if (request_.what_level == level::strength) {
        if (!have("SM")) return next;
        const auto reading = digits(value("SM"), 4);
        if (!reading) return bad_reply();
        return answer({{"", std::to_string(rigctl::s_meter_db(static_cast<int>(*reading)))}});
      }
      if (!have("PC")) return next;
      const auto setting = digits(value("PC"), 3);
      if (!setting) return bad_reply();
      char text[32];
      std::snprintf(text, sizeof text, "%f", rigctl::rfpower_level(static_cast<int>(*setting)));
      return answer({{"", text}});
    }
    default:
      return answer({});
  }
}

rigctl_session::step rigctl_session::plan_set() {
  step next;
  const auto set = [&](std::string commands, std::vector<std::string> words) {
    step change;
    change.commands = std::move(commands);
    change.words = std::move(words);
    return change;
  };
  if (request_.what == command::set_mode || request_.what == command::set_split_mode) {
    return plan_mode_set();
  }
  if (request_.what == command::set_rit || request_.what == command::set_xit) {
    return plan_offset_set(request_.what == command::set_rit);
  }
  if (sets_done_ > 0) {
    next.answer = rigctl::format_status(request_, status::ok);
    return next;
  }
  switch (request_.what) {
    case command::set_freq:
    case command::set_split_freq: {
      std::optional<int> which;
      if (request_.what == command::set_freq) {
        which = vfo_of(request_.target);
      } else if (const auto receiving = vfo_of(vfo::current)) {
        which = 1 - *receiving;
      }
      if (!which) return next;
      char text[32];
      std::snprintf(text, sizeof text, "%s%011lld;", frequency_word(*which).c_str(),
                    static_cast<long long>(request_.hz));
      return set(text, {frequency_word(*which)});
    }
    case command::set_vfo:
      return set(request_.which == vfo::b ? "FR1;" : "FR0;", {"FR", "FT"});
    case command::set_split_vfo: {
      const auto receiving = vfo_of(vfo::current);
      if (!receiving) return next;
      if (!request_.split) return set("FT" + std::to_string(*receiving) + ";", {"FT"});
      const int transmitting = request_.which == vfo::b ? 1 : 0;
      std::string commands;
      // Split receives on the other VFO; choosing the receive VFO ends split on this radio,
      // so it goes first.
      if (*receiving == transmitting) commands = "FR" + std::to_string(1 - transmitting) + ";";
      commands += "FT" + std::to_string(transmitting) + ";";
      return set(commands, {"FR", "FT"});
    }
    case command::set_ptt:
      return set(request_.transmit ? "TX;" : "RX;", {"TQ"});
    case command::send_morse:
    case command::stop_morse:
      return plan_morse();
    case command::set_level: {
      if (request_.what_level == level::keyspd) return plan_morse();
      char text[16];
      std::snprintf(text, sizeof text, "PC%03d;", rigctl::power_setting(request_.value));
      return set(text, {"PC"});
    }
    default:
      next.answer = finish(status::not_available);
      return next;
  }
}

// CW text and the keyer's speed go to the one sender of KY text, which has its own turns on
// the line: the request is answered once the sender has them.
rigctl_session::step rigctl_session::plan_morse() {
  step next;
  morse_link* const morse = context_.morse;
  if (morse == nullptr) {
    next.answer = finish(status::not_available);
    return next;
  }
  int code = status::ok;
  if (request_.what == command::send_morse) {
    const morse_link::queued sent = morse->send_text(request_.text, context_.peer);
    // Nothing the keyer can send, or more than waits in k2term: the client is told. What did
    // fit goes out, and the operator's status line says how much did not.
    if (sent.characters == 0) {
      code = status::invalid_argument;
    } else if (sent.dropped > 0) {
      code = status::rejected;
    }
  } else if (request_.what == command::stop_morse) {
    morse->stop_text();
  } else {
    morse->set_speed(static_cast<int>(request_.value));
  }
  next.answer = finish(code);
  return next;
}

// A mode, and with a width the filter of that width. The radio reports a filter's width only
// while it is selected, so widths not yet reported in the mode are learned first by selecting
// each filter once; the operator sees the filter lines go by.
rigctl_session::step rigctl_session::plan_mode_set() {
  step next;
  const int mode = request_.mode;
  const std::string select_mode = "MD" + std::to_string(mode) + ";";
  const auto set = [&](std::string commands) {
    step change;
    change.commands = std::move(commands);
    change.words = {"MD", "FW"};
    return change;
  };
  std::optional<int> widths[4];
  bool all_known = true;
  for (int n = 1; n <= 4; ++n) {
    widths[n - 1] = rig_.filter_width(mode, n);
    if (!widths[n - 1]) widths[n - 1] = rig_.filter_width(filter_partner(mode), n);
    all_known = all_known && widths[n - 1].has_value();
  }
  const auto select_filter = [](int n) { return "FW0000" + std::to_string(n) + ";"; };
  if (sets_done_ == 0) {
    if (request_.passband < 0) return set(select_mode);
    if (request_.passband == 0) return set(select_mode + select_filter(1));
    if (all_known)
      return set(select_mode + select_filter(*rigctl::filter_for(request_.passband, widths)));
    probed_ = true;
    std::string probe = select_mode + "MD;";
    for (int n = 1; n <= 4; ++n) probe += select_filter(n) + "FW;";
    return set(probe);
  }
  if (sets_done_ == 1 && probed_) {
    const auto filter = rigctl::filter_for(request_.passband, widths);
    if (filter && *filter != 4) return set(select_filter(*filter));
  }
  next.answer = rigctl::format_status(request_, status::ok);
  return next;
}

// The offset moves 10 Hz a command (RU up, RD down, RC back to 0), from where the radio's
// IF report says it is; RT or XT switches it on or off.
rigctl_session::step rigctl_session::plan_offset_set(bool rit) {
  step next;
  const std::string on_off = rit ? "RT" : "XT";
  if (sets_done_ == 0 && steps_.empty()) {
    if (request_.offset == 0) {
      steps_.push_back(on_off + "0;");
    } else {
      if (!have("IF")) return next;
      const auto report = read_offsets(rig_.reply("IF").data);
      if (!report) {
        next.answer = finish(status::protocol_error);
        return next;
      }
      const int target = request_.offset / offset_step_hz;
      const int from_here = std::abs(target - report->offset_hz / offset_step_hz);
      std::vector<std::string> commands;
      int position = report->offset_hz / offset_step_hz;
      if (1 + std::abs(target) < from_here) {
        commands.push_back("RC;");
        position = 0;
      }
      for (; position < target; ++position) commands.push_back("RU;");
      for (; position > target; --position) commands.push_back("RD;");
      for (std::size_t i = 0; i < commands.size(); i += offset_commands_per_turn) {
        std::string turn;
        for (std::size_t k = i; k < std::min(commands.size(), i + offset_commands_per_turn); ++k) {
          turn += commands[k];
        }
        steps_.push_back(turn);
      }
      if ((rit && !report->rit) || (!rit && !report->xit) || steps_.empty()) {
        if (steps_.empty()) steps_.emplace_back();
        steps_.back() += on_off + "1;";
      }
    }
  }
  if (static_cast<std::size_t>(sets_done_) < steps_.size()) {
    next.commands = steps_[static_cast<std::size_t>(sets_done_)];
    next.words = {"IF"};
    return next;
  }
  next.answer = rigctl::format_status(request_, status::ok);
  return next;
}

}  // namespace k2term
