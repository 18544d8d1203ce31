#include "net/rigctl_session.h"

#include <charconv>
#include <cstdio>

namespace k2term {

namespace {

using rigctl::command;
using rigctl::level;
namespace status = rigctl::status;

struct need {
  std::string_view word;
  // The radio does not report these by itself, so a stored figure is never current.
  bool every_time;
};

// What a request has to know from the radio before it can answer.
std::vector<need> needs_of(const rigctl::request& req) {
  switch (req.what) {
    case command::get_freq:
      return {{"FA", false}};
    case command::get_mode:
      return {{"MD", false}, {"FW", false}};
    case command::get_vfo:
      return {{"FR", false}};
    case command::get_split_vfo:
      return {{"FR", false}, {"FT", false}};
    case command::get_ptt:
      return {{"TQ", true}};
    case command::get_level:
      if (req.what_level == level::strength) return {{"SM", true}};
      return {{"PC", true}};
    case command::set_split_vfo:
      // Split off sends on the receive VFO, so that has to be known.
      if (!req.split) return {{"FR", false}};
      return {};
    default:
      return {};
  }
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

std::optional<std::string_view> vfo_name(const std::string& data) {
  if (data == "0") return "VFOA";
  if (data == "1") return "VFOB";
  return std::nullopt;
}

}  // namespace

rigctl_session::rigctl_session(rig_link& rig, rigctl_queries& queries)
    : rig_(rig), queries_(queries) {}

std::optional<std::string> rigctl_session::run(std::string_view line, clock::time_point now) {
  if (rigctl::is_blank(line)) return std::string();
  request_ = rigctl::parse_request(line);
  if (auto answer = rigctl::answer_without_radio(request_)) {
    finished_ = request_.what == command::quit;
    return answer;
  }
  if (!rig_.line_up()) return lost();
  for (const need& n : needs_of(request_)) {
    const stored_reply stored = rig_.reply(n.word);
    const bool current = !n.every_time && stored.count > 0 && !queries_.unconfirmed(rig_, n.word);
    if (current) continue;
    const auto ticket = queries_.ask(rig_, n.word, now);
    if (!ticket) return lost();
    waits_.push_back(*ticket);
  }
  if (waits_.empty()) return complete();
  deadline_ = now + answer_wait;
  return std::nullopt;
}

std::optional<std::string> rigctl_session::resume(clock::time_point now) {
  if (waits_.empty()) return std::nullopt;
  if (!rig_.line_up()) return lost();
  for (const std::uint64_t ticket : waits_) {
    if (!queries_.answered(rig_, ticket)) {
      if (now < deadline_) return std::nullopt;
      queries_.recount(rig_);
      return finish(status::timeout);
    }
  }
  waits_.clear();
  return complete();
}

// Markers in flight when the line went are never answered.
std::string rigctl_session::lost() {
  queries_.recount(rig_);
  return finish(status::line_lost);
}

std::string rigctl_session::finish(int code) {
  waits_.clear();
  return rigctl::format_status(request_, code);
}

std::string rigctl_session::send(const std::string& commands,
                                 std::initializer_list<std::string_view> unconfirmed) {
  for (const std::string_view word : unconfirmed) queries_.forget(word);
  return rig_.send(commands) ? finish(status::ok) : lost();
}

std::string rigctl_session::set_mode() {
  std::optional<int> widths[4];
  for (int n = 1; n <= 4; ++n) widths[n - 1] = rig_.filter_width(request_.mode, n);
  std::string commands = "MD" + std::to_string(request_.mode) + ";";
  if (const auto filter = rigctl::filter_for(request_.passband, widths)) {
    commands += "FW0000" + std::to_string(*filter) + ";";
  }
  return send(commands, {"MD", "FW"});
}

std::string rigctl_session::split_off() {
  const std::string receive = rig_.reply("FR").data;
  if (!vfo_name(receive)) return finish(status::protocol_error);
  return send("FT" + receive + ";", {"FT"});
}

std::string rigctl_session::complete() {
  const auto value = [&](std::string_view word) { return rig_.reply(word).data; };
  const auto bad_reply = [&] { return finish(status::protocol_error); };
  switch (request_.what) {
    case command::get_powerstat:
      return rigctl::format_values(request_, {{"Power Status", "1"}});
    case command::get_freq: {
      const auto hz = digits(value("FA"));
      if (!hz) return bad_reply();
      return rigctl::format_values(request_, {{"Frequency", std::to_string(*hz)}});
    }
    case command::get_mode: {
      const auto mode = digits(value("MD"), 1);
      const auto name = mode ? rigctl::mode_name(static_cast<int>(*mode)) : std::nullopt;
      const auto width = digits(value("FW"), 4);
      if (!name || !width) return bad_reply();
      return rigctl::format_values(
          request_, {{"Mode", std::string(*name)}, {"Passband", std::to_string(*width)}});
    }
    case command::get_vfo: {
      const auto name = vfo_name(value("FR"));
      if (!name) return bad_reply();
      return rigctl::format_values(request_, {{"VFO", std::string(*name)}});
    }
    case command::get_split_vfo: {
      const std::string receive = value("FR");
      const std::string transmit = value("FT");
      const auto name = vfo_name(transmit);
      if (!vfo_name(receive) || !name) return bad_reply();
      return rigctl::format_values(
          request_, {{"Split", receive == transmit ? "0" : "1"}, {"TX VFO", std::string(*name)}});
    }
    case command::get_ptt: {
      const std::string tq = value("TQ");
      if (tq != "0" && tq != "1") return bad_reply();
      return rigctl::format_values(request_, {{"PTT", tq}});
    }
    case command::get_level: {
      if (request_.what_level == level::strength) {
        const auto reading = digits(value("SM"), 4);
        if (!reading) return bad_reply();
        const int db = rigctl::s_meter_db(static_cast<int>(*reading));
        return rigctl::format_values(request_, {{"", std::to_string(db)}});
      }
      const auto setting = digits(value("PC"), 3);
      if (!setting) return bad_reply();
      char text[32];
      std::snprintf(text, sizeof text, "%f", rigctl::rfpower_level(static_cast<int>(*setting)));
      return rigctl::format_values(request_, {{"", text}});
    }
    case command::set_freq: {
      char text[32];
      std::snprintf(text, sizeof text, "FA%011lld;", static_cast<long long>(request_.hz));
      return send(text, {"FA"});
    }
    case command::set_mode:
      return set_mode();
    case command::set_vfo:
      return send(request_.which == rigctl::vfo::b ? "FR1;" : "FR0;", {"FR", "FT"});
    case command::set_split_vfo:
      if (!request_.split) return split_off();
      return send(request_.which == rigctl::vfo::b ? "FT1;" : "FT0;", {"FT"});
    case command::set_ptt:
      return send(request_.transmit ? "TX;" : "RX;", {"TQ"});
    case command::set_level: {
      char text[16];
      std::snprintf(text, sizeof text, "PC%03d;", rigctl::power_setting(request_.value));
      return send(text, {"PC"});
    }
    default:
      return finish(status::not_available);
  }
}

}  // namespace k2term
