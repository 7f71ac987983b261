#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds): the hash that names thumbnail files.
// The names must stay the same across versions, so this is the exact algorithm, fed as one byte stream.

#include <cstdint>
#include <string_view>

namespace velmo {

class SipHash13 {
 public:
  explicit SipHash13(uint64_t key0 = 0, uint64_t key1 = 0);

  // Successive writes hash exactly like one write of the concatenated bytes.
  void write(std::string_view bytes);
  void write_u8(uint8_t value);
  void write_u64_le(uint64_t value);
  void write_u128_le(unsigned __int128 value);

  // Does not change the state: more bytes may follow and finish() may be asked again.
  uint64_t finish() const;

 private:
  void absorb(uint64_t word);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;      // bytes not yet forming a whole word, little-endian
  unsigned tail_size_ = 0;
  uint64_t length_ = 0;
};

uint64_t siphash13(std::string_view bytes, uint64_t key0 = 0, uint64_t key1 = 0);

}  // namespace velmo
