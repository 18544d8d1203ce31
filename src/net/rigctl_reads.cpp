// The reads: each answered from the radio's reports where they are current, and from the
// radio's answers to a query where they are not.
#include <cstdio>
#include <string>

#include "net/rigctl_arguments.h"
#include "net/rigctl_command.h"
#include "net/rigctl_job.h"
#include "net/rigctl_radio_terms.h"

namespace k2term::rigctl {

namespace {

// A radio that answers nothing is off as far as anyone can tell (PS0, the switch, no power).
rigctl_step power_status(rigctl_job& job) {
  return job.answer({{"Power Status", job.radio_silent() ? "0" : "1"}});
}

// get_freq reads the VFO named; get_split_freq the one that transmits once split is on.
rigctl_step frequency(rigctl_job& job) {
  const request& req = job.request();
  const bool split = req.what == command::get_split_freq;
  std::optional<int> which;
  if (!split) {
    which = job.vfo_of(req.target);
  } else if (const auto receiving = job.vfo_of(vfo::current)) {
    which = 1 - *receiving;
  }
  if (!which) return rigctl_job::waiting();
  const std::string word = frequency_word(*which);
  if (!job.have(word)) return rigctl_job::waiting();
  const auto hz = reply_digits(job.value(word));
  if (!hz) return job.bad_reply();
  return job.answer({{split ? "TX Frequency" : "Frequency", std::to_string(*hz)}});
}

// The radio has one mode and one filter for both VFOs.
rigctl_step mode(rigctl_job& job) {
  if (!job.have_all({"MD", "FW"})) return rigctl_job::waiting();
  const auto digit = reply_digits(job.value("MD"), 1);
  const auto name = digit ? mode_name(static_cast<int>(*digit)) : std::nullopt;
  const auto width = reply_digits(job.value("FW"), 4);
  if (!name || !width) return job.bad_reply();
  const bool split = job.request().what == command::get_split_mode;
  return job.answer({{split ? "TX Mode" : "Mode", std::string(*name)},
                     {split ? "TX Passband" : "Passband", std::to_string(*width)}});
}

rigctl_step receive_vfo(rigctl_job& job) {
  if (!job.have("FR")) return rigctl_job::waiting();
  const auto receiving = vfo_number(job.value("FR"));
  if (!receiving) return job.bad_reply();
  return job.answer({{"VFO", std::string(vfo_name(*receiving))}});
}

rigctl_step split_vfo(rigctl_job& job) {
  if (!job.have_all({"FR", "FT"})) return rigctl_job::waiting();
  const auto receiving = vfo_number(job.value("FR"));
  const auto transmitting = vfo_number(job.value("FT"));
  if (!receiving || !transmitting) return job.bad_reply();
  return job.answer({{"Split", *receiving == *transmitting ? "0" : "1"},
                     {"TX VFO", std::string(vfo_name(*transmitting))}});
}

rigctl_step transmitting(rigctl_job& job) {
  if (!job.have("TQ")) return rigctl_job::waiting();
  const std::string tq = job.value("TQ");
  if (tq != "0" && tq != "1") return job.bad_reply();
  return job.answer({{"PTT", tq}});
}

// RIT and XIT share one offset; each reads it while it is on, and 0 while it is off.
rigctl_step offset(rigctl_job& job) {
  if (!job.have("IF")) return rigctl_job::waiting();
  const auto report = read_offsets(job.value("IF"));
  if (!report) return job.bad_reply();
  const bool rit = job.request().what == command::get_rit;
  const bool on = rit ? report->rit : report->xit;
  return job.answer({{rit ? "RIT" : "XIT", std::to_string(on ? report->offset_hz : 0)}});
}

rigctl_step keyer_speed(rigctl_job& job) {
  morse_link* const morse = job.context().morse;
  if (morse == nullptr) return job.status(status::not_available);
  // The sender knows a speed it has just set before the radio has it.
  std::optional<std::int64_t> wpm = morse->speed();
  if (!wpm) {
    if (!job.have("KS")) return rigctl_job::waiting();
    wpm = reply_digits(job.value("KS"), 3);
    if (!wpm) return job.bad_reply();
  }
  return job.answer({{"", std::to_string(*wpm)}});
}

rigctl_step strength(rigctl_job& job) {
  if (!job.have("SM")) return rigctl_job::waiting();
  const auto reading = reply_digits(job.value("SM"), 4);
  if (!reading) return job.bad_reply();
  return job.answer({{"", std::to_string(s_meter_db(static_cast<int>(*reading)))}});
}

rigctl_step power(rigctl_job& job) {
  if (!job.have("PC")) return rigctl_job::waiting();
  const auto setting = reply_digits(job.value("PC"), 3);
  if (!setting) return job.bad_reply();
  char text[32];
  std::snprintf(text, sizeof text, "%f", rfpower_level(static_cast<int>(*setting)));
  return job.answer({{"", text}});
}

// The preamplifier (PA0 or PA1) and the attenuator (RA00 or RA01) read as the gain or loss
// they put in, 0 while off.
rigctl_step switched_level(rigctl_job& job, std::string_view word, std::string_view off,
                           std::string_view on, int db) {
  if (!job.have(word)) return rigctl_job::waiting();
  const std::string data = job.value(word);
  if (data != off && data != on) return job.bad_reply();
  return job.answer({{"", std::to_string(data == on ? db : 0)}});
}

rigctl_step level_value(rigctl_job& job) {
  switch (job.request().what_level) {
    case level::keyspd:
      return keyer_speed(job);
    case level::strength:
      return strength(job);
    case level::rfpower:
      return power(job);
    case level::preamp:
      return switched_level(job, "PA", "0", "1", preamp_db);
    case level::att:
      return switched_level(job, "RA", "00", "01", attenuator_db);
    case level::other:
      break;
  }
  return job.status(status::not_available);
}

int read_level_name(request& req, std::span<const std::string_view> args) {
  req.what_level = level_named(args[0]);
  return req.what_level == level::other ? status::not_available : status::ok;
}

constexpr command_row rows[] = {
    {0, "get_powerstat", command::get_powerstat, kind::read, 0, 0, nullptr, nullptr, power_status},
    {'f', "get_freq", command::get_freq, kind::read, 0, takes::vfo, nullptr, nullptr, frequency},
    {'m', "get_mode", command::get_mode, kind::read, 0, takes::vfo, nullptr, nullptr, mode},
    {'v', "get_vfo", command::get_vfo, kind::read, 0, 0, nullptr, nullptr, receive_vfo},
    {'s', "get_split_vfo", command::get_split_vfo, kind::read, 0, takes::vfo, nullptr, nullptr,
     split_vfo},
    {'i', "get_split_freq", command::get_split_freq, kind::read, 0, takes::vfo, nullptr, nullptr,
     frequency},
    {'x', "get_split_mode", command::get_split_mode, kind::read, 0, takes::vfo, nullptr, nullptr,
     mode},
    {'t', "get_ptt", command::get_ptt, kind::read, 0, takes::vfo, nullptr, nullptr, transmitting},
    {'j', "get_rit", command::get_rit, kind::read, 0, takes::vfo, nullptr, nullptr, offset},
    {'z', "get_xit", command::get_xit, kind::read, 0, takes::vfo, nullptr, nullptr, offset},
    {'l', "get_level", command::get_level, kind::read, 1, takes::vfo, read_level_name, nullptr,
     level_value},
};

}  // namespace

std::span<const command_row> read_commands() {
  return rows;
}

}  // namespace k2term::rigctl
