#pragma once

#include <cstdint>

namespace k2sim {

/// A small seeded generator (splitmix64). The standard distributions differ between standard
/// libraries, so this one keeps a seed's traffic the same with g++ and clang builds alike.
class random_source {
 public:
  /// Starts the sequence for `seed`.
  explicit random_source(std::uint64_t seed) : state_(seed) {}

  /// The next 64 random bits.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  /// A number in [low, high]. The slight modulo bias is harmless for made-up traffic.
  std::int64_t between(std::int64_t low, std::int64_t high) {
    const auto span = static_cast<std::uint64_t>(high - low) + 1;
    return low + static_cast<std::int64_t>(next() % span);
  }

 private:
  std::uint64_t state_;
};

}  // namespace k2sim
