#include "cw/cwdaemon_protocol.h"

#include <algorithm>
#include <optional>

#include "base/white_space.h"

namespace k2term {
namespace {

constexpr char escape = '\x1b';

// A whole number, perhaps signed, perhaps with blanks and a line end around it; a long one
// saturates rather than overflows.
std::optional<long> whole_number(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + (c - '0'), 1'000'000L);
  }
  return negative ? -value : value;
}

}  // namespace

cwdaemon_request read_cwdaemon_datagram(std::string_view datagram) {
  cwdaemon_request request;
  if (datagram.empty() || datagram.front() != escape) {
    request.what = cwdaemon_request::kind::text;
    request.text = read_morse_text(datagram, speed_marks::on);
    return request;
  }
  if (datagram.size() < 2) return request;
  request.letter = datagram[1];
  const std::string_view value = datagram.substr(2);
  switch (request.letter) {
    case '0':
      request.what = cwdaemon_request::kind::reset;
      return request;
    case '2': {
      const auto wpm = whole_number(value);
      if (!wpm) return request;
      request.what = cwdaemon_request::kind::speed;
      request.wpm = static_cast<int>(std::clamp<long>(*wpm, lowest_wpm, highest_wpm));
      return request;
    }
    case '4':
      request.what = cwdaemon_request::kind::abort;
      return request;
    case 'h':
      request.what = cwdaemon_request::kind::reply;
      request.reply = std::string(value.substr(0, max_reply_text));
      return request;
    default:
      // Exit (5) never ends the program the operator runs the radio with; PTT (a) and tune
      // (c) are for keyers that key a transmitter from outside, and the radio's keyer keys
      // itself; the rest set up sound, devices and timing this keyer does not have.
      return request;
  }
}

}  // namespace k2term
