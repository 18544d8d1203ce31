/*
 * Each setter stores its part of the shared summary and, under the same lock, hands the whole
 * rebuilt line to the notice.
 */
#include "service/station_status.h"

#include <utility>

namespace k2term {

station_status::station_status(service_notice& notice) : notice_(notice) {}

// Needs guard_ held, so that an older line cannot overtake a newer one.
void station_status::tell_locked() {
  notice_.status(summary_text(now_));
}

void station_status::radio(radio_state now) {
  const std::lock_guard<std::mutex> lock(guard_);
  now_.radio = now;
  tell_locked();
}

void station_status::clients(std::size_t connected) {
  const std::lock_guard<std::mutex> lock(guard_);
  now_.clients = connected;
  tell_locked();
}

void station_status::transmitter(std::string holder) {
  const std::lock_guard<std::mutex> lock(guard_);
  now_.transmitter = std::move(holder);
  tell_locked();
}

}  // namespace k2term
