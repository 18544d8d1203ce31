// The words of the service's one-line status.
#include "service/station_summary.h"

#include <gtest/gtest.h>

namespace {

using k2term::radio_state;
using k2term::station_summary;
using k2term::summary_text;

// A count of 0 reads "no clients", 1 takes the singular, 2 and 12 the plural; an empty last value
// leaves out "keyed by" altogether.
TEST(StationSummary, SaysTheRadioTheClientsAndWhoTransmits) {
  const struct {
    // Filled by position: radio state, client count, then the transmitting client's address.
    station_summary station;
    const char* text;
  } cases[] = {
      {{radio_state::waiting, 0, ""}, "Waiting for the radio, no clients"},
      {{radio_state::answering, 1, ""}, "Radio answering, 1 client"},
      {{radio_state::answering, 2, "127.0.0.1:40312"},
       "Radio answering, 2 clients, keyed by 127.0.0.1:40312"},
      {{radio_state::silent, 0, ""}, "Radio silent, no clients"},
      {{radio_state::lost, 12, "[::1]:50000"},
       "Serial port lost, 12 clients, keyed by [::1]:50000"},
  };
  // A mismatch doesn't stop the loop, so later rows are still checked.
  for (const auto& c : cases) EXPECT_EQ(summary_text(c.station), c.text);
}

}  // namespace
