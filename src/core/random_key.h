#pragma once
// Fresh bytes for WebSocket handshake keys and frame masks. Fast and clock-seeded, not for secrets.

#include <array>
#include <cstdint>

namespace velmo {

using RandomBlock = std::array<uint8_t, 16>;

RandomBlock pseudo_random_16();

// The generator itself, for a given clock reading (nanoseconds since the epoch, 0 before it) and process id.
RandomBlock random_block_from(unsigned __int128 nanoseconds, uint32_t process_id);

}  // namespace velmo
