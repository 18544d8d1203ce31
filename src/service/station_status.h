// The station as the service's status shows it, kept current from the threads that each see a
// part of it: the receive loop the radio, the network port its clients, the holders of the
// transmitter who keys it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "service/service_notice.h"
#include "service/station_summary.h"

namespace k2term {

/// Sends the summary (summary_text) to the service manager each time a part changes. Every
/// member may be called from any thread; none waits for the manager.
class station_status {
 public:
  /// notice outlives the status.
  explicit station_status(service_notice& notice);
  station_status(const station_status&) = delete;
  station_status& operator=(const station_status&) = delete;

  void radio(radio_state now);
  void clients(std::size_t connected);
  /// Who holds the transmitter keyed, as a status line names them; "" for nobody.
  void transmitter(std::string holder);

 private:
  void tell_locked();

  service_notice& notice_;
  std::mutex guard_;
  station_summary now_;
};

}  // namespace k2term
