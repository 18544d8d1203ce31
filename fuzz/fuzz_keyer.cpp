// Fuzz target for the keyer port's datagrams: whatever a sender puts in one, what comes out
// is keyer text the radio can take, a speed in its range, or a bounded reply text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cw/cwdaemon_protocol.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const k2term::cwdaemon_request request = k2term::read_cwdaemon_datagram(datagram);
  using kind = k2term::cwdaemon_request::kind;
  for (const char c : request.text.characters) FUZZ_CHECK(k2term::sendable(c));
  FUZZ_CHECK(request.text.characters.size() <= size);
  std::size_t last = 0;
  for (const auto& change : request.text.speed_changes) {
    FUZZ_CHECK(change.step != 0);
    FUZZ_CHECK(change.at <= request.text.characters.size());
    FUZZ_CHECK(change.at >= last);
    last = change.at;
  }
  if (request.what == kind::speed) {
    FUZZ_CHECK(request.wpm >= k2term::lowest_wpm && request.wpm <= k2term::highest_wpm);
  }
  FUZZ_CHECK(request.reply.size() <= k2term::max_reply_text);
  if (request.what != kind::text) FUZZ_CHECK(request.text.characters.empty());
  return 0;
}
