// The one-line summary of the station that the service's status shows (`systemctl status`):
// whether the radio answers, how many clients are connected, and who holds the transmitter.
#pragma once

#include <cstddef>
#include <string>

namespace k2term {

/// What the radio's line is doing, as far as the service can tell.
enum class radio_state {
  waiting,    ///< the line is open and the radio has not answered yet
  answering,  ///< the radio answers
  silent,     ///< the line is open and the radio does not answer
  lost,       ///< the device went away (adapter unplugged); k2term is trying again
};

/// The station as the summary tells it.
struct station_summary {
  radio_state radio = radio_state::waiting;
  /// Network clients connected.
  std::size_t clients = 0;
  /// Who keyed the transmitter, as the transmit status lines name it ("127.0.0.1:40312");
  /// empty while nobody does.
  std::string transmitter;
};

/// "Radio answering, 2 clients, keyed by 127.0.0.1:40312", "Radio silent, no clients",
/// "Serial port lost, 1 client": the words the program's own status lines use.
std::string summary_text(const station_summary& station);

}  // namespace k2term
