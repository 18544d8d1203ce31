// The sets: each goes to the radio in the client's turn and is answered with the radio's
// verdict, except CW text and the keyer's speed, which go to the one sender of KY text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/keyer_speeds.h"
#include "net/rigctl_arguments.h"
#include "net/rigctl_command.h"
#include "net/rigctl_job.h"
#include "net/rigctl_radio_terms.h"

namespace k2term::rigctl {

namespace {

// The most offset commands (RU, RD, RC: 3 characters each) one turn sends, so that a large
// change waits its turns like any set and a key never waits behind more than these.
constexpr std::size_t offset_commands_per_turn = 8;

// The radio moves the RIT/XIT offset by 10 Hz for each RU or RD.
constexpr int offset_step_hz = 10;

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

// ---- Frequencies and VFOs ----------------------------------------------------------------

// The radio would take a frequency it cannot tune as one it can (it ignores the top digits),
// or refuse it without a word: refused here, where the client learns why.
int read_receive_frequency(request& req, std::span<const std::string_view> args) {
  const auto hz = rigctl::frequency(args[0]);
  if (!hz || !receivable(*hz)) return status::invalid_argument;
  req.hz = *hz;
  return status::ok;
}

// The split VFO is the one that transmits.
int read_transmit_frequency(request& req, std::span<const std::string_view> args) {
  const auto hz = rigctl::frequency(args[0]);
  if (!hz || !transmittable(*hz)) return status::invalid_argument;
  req.hz = *hz;
  return status::ok;
}

// set_freq tunes the VFO named; set_split_freq the one that transmits once split is on.
rigctl_step tune(rigctl_job& job) {
  if (job.sets_done() > 0) return job.status(status::ok);
  const request& req = job.request();
  std::optional<int> which;
  if (req.what == command::set_freq) {
    which = job.vfo_of(req.target);
  } else if (const auto receiving = job.vfo_of(vfo::current)) {
    which = 1 - *receiving;
  }
  if (!which) return rigctl_job::waiting();
  char text[32];
  std::snprintf(text, sizeof text, "%s%011lld;", frequency_word(*which).c_str(),
                static_cast<long long>(req.hz));
  // The radio keeps the digits from 10 MHz down to 10 Hz, and reports them in its FA or FB
  // report and, for the VFO it receives on, in the IF report that comes first on a change of
  // band.
  std::string kept(text + 2, 11);
  kept[0] = kept[1] = kept[10] = '?';
  std::vector<std::string> reports = {frequency_word(*which)};
  if (job.receive_vfo_if_known() == which) reports.emplace_back("IF");
  return job.set_once(text, {frequency_word(*which)}, {{reports, kept}});
}

int read_vfo(request& req, std::span<const std::string_view> args) {
  const auto which = vfo_named(args[0]);
  if (!which || *which == vfo::current || *which == vfo::transmit) {
    return status::invalid_argument;
  }
  req.which = *which;
  return status::ok;
}

// Choosing the receive VFO ends split: the radio reports both.
rigctl_step choose_vfo(rigctl_job& job) {
  const std::string n = job.request().which == vfo::b ? "1" : "0";
  return job.set_once("FR" + n + ";", {"FR", "FT"}, {{{"FR"}, n}, {{"FT"}, n}});
}

int read_split(request& req, std::span<const std::string_view> args) {
  const auto which = vfo_named(args[1]);
  if ((args[0] != "0" && args[0] != "1") || !which) return status::invalid_argument;
  req.split = args[0] == "1";
  // Split on needs a VFO to send on; split off sends on the receive VFO whatever is named.
  if (req.split && *which != vfo::a && *which != vfo::b) return status::invalid_argument;
  req.which = *which;
  return status::ok;
}

rigctl_step split(rigctl_job& job) {
  if (job.sets_done() > 0) return job.status(status::ok);
  const auto receiving = job.vfo_of(vfo::current);
  if (!receiving) return rigctl_job::waiting();
  if (!job.request().split) {
    const std::string n = std::to_string(*receiving);
    return job.set_once("FT" + n + ";", {"FT"}, {{{"FT"}, n}});
  }
  const int transmitting = job.request().which == vfo::b ? 1 : 0;
  std::string commands;
  std::vector<expected_report> reports;
  // Split receives on the other VFO; choosing the receive VFO ends split on this radio, so it
  // goes first.
  if (*receiving == transmitting) {
    commands = "FR" + std::to_string(1 - transmitting) + ";";
    reports.push_back({{"FR"}, std::to_string(1 - transmitting)});
  }
  commands += "FT" + std::to_string(transmitting) + ";";
  reports.push_back({{"FT"}, std::to_string(transmitting)});
  return job.set_once(commands, {"FR", "FT"}, reports);
}

// ---- Transmit and power --------------------------------------------------------------------

// 1 is transmit; 2 and 3 are the library's transmit from the microphone or data jack.
int read_ptt(request& req, std::span<const std::string_view> args) {
  const auto ptt = whole_number(args[0]);
  if (!ptt || *ptt < 0 || *ptt > 3) return status::invalid_argument;
  req.transmit = *ptt != 0;
  return status::ok;
}

rigctl_step key_transmitter(rigctl_job& job) {
  return job.set_once(job.request().transmit ? "TX;" : "RX;", {"TQ"});
}

int read_level_setting(request& req, std::span<const std::string_view> args) {
  req.what_level = level_named(args[0]);
  const auto value = decimal(args[1]);
  switch (req.what_level) {
    case level::rfpower:
      if (!value || *value < 0 || *value > 1) return status::invalid_argument;
      req.value = *value;
      return status::ok;
    case level::keyspd:
      // Words per minute, whole, within what the radio's keyer sends.
      if (!value || std::lround(*value) < lowest_wpm || std::lround(*value) > highest_wpm) {
        return status::invalid_argument;
      }
      req.value = static_cast<double>(std::lround(*value));
      return status::ok;
    case level::preamp:
    case level::att: {
      // Off, or the one step the state block advertises.
      const int step = req.what_level == level::preamp ? preamp_db : attenuator_db;
      if (!value || (*value != 0 && *value != step)) return status::invalid_argument;
      req.value = *value;
      return status::ok;
    }
    case level::strength:  // read only
    case level::other:
      break;
  }
  return status::not_available;
}

rigctl_step morse(rigctl_job& job);

rigctl_step set_level(rigctl_job& job) {
  const request& req = job.request();
  switch (req.what_level) {
    case level::keyspd:
      return morse(job);
    case level::preamp: {
      const std::string on = req.value != 0 ? "1" : "0";
      return job.set_once("PA" + on + ";", {"PA"}, {{{"PA"}, on}});
    }
    case level::att: {
      const std::string on = req.value != 0 ? "01" : "00";
      return job.set_once("RA" + on + ";", {"RA"}, {{{"RA"}, on}});
    }
    default:
      break;
  }
  char text[16];
  std::snprintf(text, sizeof text, "PC%03d;", power_setting(job.request().value));
  return job.set_once(text, {"PC"});
}

// ---- Modes and filters ---------------------------------------------------------------------

int read_mode(request& req, std::span<const std::string_view> args) {
  const auto digit = radio_mode(args[0]);
  const auto passband = whole_number(args[1]);
  if (!digit || !passband || *passband < -1) return status::invalid_argument;
  req.mode = *digit;
  req.passband = *passband;
  return status::ok;
}

// Where a mode set with a width stands, when the mode's filter widths are not all known.
enum mode_stage {
  start,     // nothing sent
  learning,  // the mode set, and the filter it recalls asked for
  probing,   // each filter selected once, ending on the one the mode had
  choosing,  // the filter of the width selected
};

// A mode, and with a width the filter of that width. The radio reports a filter's width only
// while it is selected, so widths not yet reported in the mode are learned first by selecting
// each filter once, the one the mode had last, so that the radio is left as it was if no
// other width fits; the operator sees the filter lines go by. Which filter the mode has is
// told by its width, which the radio's extended report has recorded for it; a radio whose
// reports name no filter (its basic command set) is not probed: no filter is chosen blind,
// and the client is told that a width is not available.
rigctl_step select_mode(rigctl_job& job) {
  const request& req = job.request();
  const int digit = req.mode;
  const std::string mode_command = "MD" + std::to_string(digit) + ";";
  const std::vector<std::string> words = {"MD", "FW"};
  std::optional<int> widths[4];
  bool all_known = true;
  for (int n = 1; n <= 4; ++n) {
    widths[n - 1] = job.filter_width(digit, n);
    if (!widths[n - 1]) widths[n - 1] = job.filter_width(filter_partner(digit), n);
    all_known = all_known && widths[n - 1].has_value();
  }
  const auto select_filter = [](int n) { return "FW0000" + std::to_string(n) + ";"; };
  switch (job.stage()) {
    case start:
      if (job.sets_done() > 0) return job.status(status::ok);
      if (req.passband < 0) {
        return rigctl_job::set(mode_command, words, {{{"MD"}, std::to_string(digit)}});
      }
      if (req.passband == 0) return rigctl_job::set(mode_command + select_filter(1), words);
      if (all_known) {
        return rigctl_job::set(mode_command + select_filter(*filter_for(req.passband, widths)),
                               words);
      }
      job.stage() = learning;
      return rigctl_job::set(mode_command + "MD;FW;", words);
    case learning:
    case probing: {
      if (!job.have("FW")) return rigctl_job::waiting();
      const auto width = reply_digits(job.value("FW"), 4);
      std::vector<int> selected;  // the filters of the mode that have the width reported
      for (int n = 1; n <= 4; ++n) {
        if (width && job.filter_width(digit, n) == width) selected.push_back(n);
      }
      if (selected.empty()) return job.status(status::not_available);
      if (job.stage() == learning && !all_known && selected.size() == 1) {
        // Ends on the filter the mode has.
        job.stage() = probing;
        std::string probe;
        for (int k = 1; k <= 4; ++k) probe += select_filter((selected[0] + k - 1) % 4 + 1) + "FW;";
        return rigctl_job::set(probe, words);
      }
      // Learned, or two filters of the one width: chosen among the widths reported.
      const auto filter = filter_for(req.passband, widths);
      if (!filter) return job.status(status::not_available);
      job.stage() = choosing;
      if (widths[*filter - 1] == width) return job.status(status::ok);
      return rigctl_job::set(select_filter(*filter), words);
    }
    default:
      return job.status(status::ok);
  }
}

// ---- RIT and XIT -----------------------------------------------------------------------------

int read_offset(request& req, std::span<const std::string_view> args) {
  const auto hz = decimal(args[0]);
  if (!hz || std::abs(*hz) > max_offset_hz) return status::invalid_argument;
  // The radio moves the offset in steps of 10 Hz.
  req.offset = static_cast<int>(std::lround(*hz / 10)) * 10;
  return status::ok;
}

// The offset moves 10 Hz a command (RU up, RD down, RC back to 0), from where the radio's IF
// report says it is; RT or XT switches it on or off.
rigctl_step move_offset(rigctl_job& job) {
  const request& req = job.request();
  const bool rit = req.what == command::set_rit;
  const std::string on_off = rit ? "RT" : "XT";
  std::vector<std::string>& turns = job.planned();
  if (job.sets_done() == 0 && turns.empty()) {
    if (req.offset == 0) {
      turns.push_back(on_off + "0;");
    } else {
      if (!job.have("IF")) return rigctl_job::waiting();
      const auto report = read_offsets(job.value("IF"));
      if (!report) return job.bad_reply();
      const int target = req.offset / offset_step_hz;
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
        turns.push_back(turn);
      }
      if ((rit && !report->rit) || (!rit && !report->xit) || turns.empty()) {
        if (turns.empty()) turns.emplace_back();
        turns.back() += on_off + "1;";
      }
    }
  }
  if (static_cast<std::size_t>(job.sets_done()) < turns.size()) {
    return rigctl_job::set(turns[static_cast<std::size_t>(job.sets_done())], {"IF"});
  }
  return job.status(status::ok);
}

// ---- CW text -------------------------------------------------------------------------------

// CW text and the keyer's speed go to the one sender of KY text, which has its own turns on
// the line: the request is answered once the sender has them.
rigctl_step morse(rigctl_job& job) {
  morse_link* const sender = job.context().morse;
  if (sender == nullptr) return job.status(status::not_available);
  const request& req = job.request();
  int code = status::ok;
  if (req.what == command::send_morse) {
    const morse_link::queued sent = sender->send_text(req.text, job.context().peer);
    // Nothing the keyer can send, or more than waits in k2term: the client is told. What did
    // fit goes out, and the operator's status line says how much did not.
    if (sent.characters == 0) {
      code = status::invalid_argument;
    } else if (sent.dropped > 0) {
      code = status::rejected;
    }
  } else if (req.what == command::stop_morse) {
    sender->stop_text();
  } else {
    sender->set_speed(static_cast<int>(req.value));
  }
  return job.status(code);
}

constexpr command_row rows[] = {
    {'F', "set_freq", command::set_freq, kind::set, 1, takes::vfo, read_receive_frequency, nullptr,
     tune},
    {'I', "set_split_freq", command::set_split_freq, kind::set, 1, takes::vfo,
     read_transmit_frequency, nullptr, tune},
    {'M', "set_mode", command::set_mode, kind::set, 2, takes::vfo, read_mode, nullptr, select_mode},
    {'X', "set_split_mode", command::set_split_mode, kind::set, 2, takes::vfo, read_mode, nullptr,
     select_mode},
    {'V', "set_vfo", command::set_vfo, kind::set, 1, 0, read_vfo, nullptr, choose_vfo},
    {'S', "set_split_vfo", command::set_split_vfo, kind::set, 2, takes::vfo, read_split, nullptr,
     split},
    {'T', "set_ptt", command::set_ptt, kind::set, 1, takes::vfo, read_ptt, nullptr,
     key_transmitter},
    {'J', "set_rit", command::set_rit, kind::set, 1, takes::vfo, read_offset, nullptr, move_offset},
    {'Z', "set_xit", command::set_xit, kind::set, 1, takes::vfo, read_offset, nullptr, move_offset},
    {'L', "set_level", command::set_level, kind::set, 2, takes::vfo, read_level_setting, nullptr,
     set_level},
    {'b', "send_morse", command::send_morse, kind::set, 1, takes::line, nullptr, nullptr, morse},
    {0, "stop_morse", command::stop_morse, kind::set, 0, takes::vfo, nullptr, nullptr, morse},
};

}  // namespace

std::span<const command_row> set_commands() {
  return rows;
}

}  // namespace k2term::rigctl
