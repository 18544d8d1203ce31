#pragma once

#include <cstdint>

#include "sim/random_source.h"

namespace k2sim {

/// A receive signal that wanders: each step moves the reading one unit up or down within 0-10,
/// so a controller polling BG always sees it move.
class s_meter {
 public:
  /// Starts at a middling reading; `seed` fixes the walk.
  explicit s_meter(std::uint64_t seed);
  /// Moves the reading one step and returns it.
  int step();
  /// Puts the reading at `reading`, clamped to 0-10.
  void set(int reading);

 private:
  random_source random_;
  int reading_ = 3;
};

}  // namespace k2sim
