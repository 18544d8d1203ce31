#include "sim/s_meter.h"

namespace k2sim {

// The constant keeps the meter's walk independent of other generators seeded with the same value.
s_meter::s_meter(std::uint64_t seed) : random_(seed ^ 0x5A5A'C3C3'0F0F'9696ULL) {}

int s_meter::step() {
  const bool up = (random_.next() & 1U) != 0;
  if (reading_ == 0) {
    reading_ = 1;
  } else if (reading_ == 10) {
    reading_ = 9;
  } else {
    reading_ += up ? 1 : -1;
  }
  return reading_;
}

void s_meter::set(int reading) {
  reading_ = reading < 0 ? 0 : reading > 10 ? 10 : reading;
}

}  // namespace k2sim
