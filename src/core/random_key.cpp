/*
 * Generates 16 bytes with a 128-bit xorshift, seeded from the clock, a fixed constant and the
 * process id.
 */
#include "core/random_key.h"

#include <unistd.h>

#include <chrono>

namespace velmo {
namespace {
constexpr unsigned __int128 kSeed = (static_cast<unsigned __int128>(0x9E3779B97F4A7C15ull) << 64) | 0xD1B54A32D192ED03ull;
}

RandomBlock random_block_from(unsigned __int128 nanoseconds, uint32_t process_id) {
  // The process id is moved into the top 32 bits so it mixes with the high part of the seed.
  unsigned __int128 x = nanoseconds ^ kSeed ^ (static_cast<unsigned __int128>(process_id) << 96);
  RandomBlock block;
  for (auto& byte : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each step uses bits 72 to 79 of the state as the next byte.
    byte = static_cast<uint8_t>(x >> 72);
  }
  return block;
}

RandomBlock pseudo_random_16() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  unsigned __int128 nanos = 0;
  if (since_epoch.count() > 0) {
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto sub = duration_cast<nanoseconds>(since_epoch - secs);
    // 128-bit arithmetic, so a reading of 1.5 s gives 1'500'000'000 without overflow.
    nanos = static_cast<unsigned __int128>(secs.count()) * 1'000'000'000u + static_cast<uint64_t>(sub.count());
  }
  return random_block_from(nanos, static_cast<uint32_t>(getpid()));
}

}  // namespace velmo
