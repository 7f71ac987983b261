/*
 * Computes keyed SipHash-1-3 over a byte stream. Each complete 8-byte little-endian word gets one
 * compression round as soon as it is whole, and up to 7 leftover bytes wait in tail_. The State
 * helper runs rounds on a copy of the four words: absorb() writes the copy back, finish() discards
 * it. Every typed writer goes through write().
 */
#include "core/siphash.h"

#include <bit>

namespace velmo {
namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // The word is XORed into v3 before the round and into v0 after it; finish() reuses this step for
  // the last word.
  void compress(uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

}  // namespace

SipHash13::SipHash13(uint64_t key0, uint64_t key1)
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

void SipHash13::absorb(uint64_t word) {
  State s{v0_, v1_, v2_, v3_};
  s.compress(word);
  v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
}

void SipHash13::write(std::string_view bytes) {
  length_ += bytes.size();
  size_t i = 0;
  // Top up a partial word first, then take whole words straight from the input.
  while (tail_size_ != 0 && i < bytes.size()) {
    // Waiting bytes fill the pending word from its lowest free byte up: with three already
    // waiting, the next lands in bits 24 to 31.
    tail_ |= uint64_t{static_cast<unsigned char>(bytes[i++])} << (8 * tail_size_);
    if (++tail_size_ == 8) {
      absorb(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    for (unsigned k = 0; k < 8; ++k) word |= uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
    absorb(word);
  }
  for (; i < bytes.size(); ++i) tail_ |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * tail_size_++);
}

void SipHash13::write_u8(uint8_t value) {
  const char byte = static_cast<char>(value);
  write(std::string_view(&byte, 1));
}

void SipHash13::write_u64_le(uint64_t value) {
  char bytes[8];
  for (int k = 0; k < 8; ++k) bytes[k] = static_cast<char>(value >> (8 * k));
  write(std::string_view(bytes, 8));
}

void SipHash13::write_u128_le(unsigned __int128 value) {
  write_u64_le(static_cast<uint64_t>(value));
  write_u64_le(static_cast<uint64_t>(value >> 64));
}

uint64_t SipHash13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // tail_ holds at most 7 bytes, so the top byte is free for the length mod 256. After 11 bytes
  // the last word is 0x0B << 56 with the 3 waiting bytes below.
  s.compress(((length_ & 0xff) << 56) | tail_);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash13(std::string_view bytes, uint64_t key0, uint64_t key1) {
  SipHash13 hasher(key0, key1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace velmo
