/*
 * Joins fixed words for the radio's state, the client count and, while the transmitter is keyed,
 * its holder into one comma-separated line.
 */
#include "service/station_summary.h"

namespace k2term {

namespace {

const char* radio_text(radio_state radio) {
  switch (radio) {
    case radio_state::waiting:
      return "Waiting for the radio";
    case radio_state::answering:
      return "Radio answering";
    case radio_state::silent:
      return "Radio silent";
    case radio_state::lost:
      return "Serial port lost";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // about a state left out.
  return "Radio state unknown";
}

std::string clients_text(std::size_t clients) {
  if (clients == 0) return "no clients";
  if (clients == 1) return "1 client";
  return std::to_string(clients) + " clients";
}

}  // namespace

std::string summary_text(const station_summary& station) {
  std::string text = radio_text(station.radio);
  text += ", ";
  text += clients_text(station.clients);
  if (!station.transmitter.empty()) text += ", keyed by " + station.transmitter;
  return text;
}

}  // namespace k2term
