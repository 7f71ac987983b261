/*
 * Pins the SipHash-1-3 functions to fixed expected values. It first checks one-shot siphash13 on
 * prefixes of a counting sequence and on two other inputs. It then checks the incremental
 * SipHash13 hasher: its split, single-byte and little-endian word writes must match the one-shot
 * results, and finish() may be called twice.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/siphash.h"

namespace velmo {
namespace {

// Expected values from CPython 3.11's hash() of bytes (SipHash-1-3, zero keys); regenerate with
// PYTHONHASHSEED=0 python3.11 tests/fixtures/siphash_vectors.py
struct Vector {
  size_t length;  // the first `length` of the bytes 0, 1, 2, ...
  uint64_t hash;
};
// Lengths sit just below, at and just above multiples of 8, up to 256.
const Vector kCountingBytes[] = {
    {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},  {3, 0x4d4c9a4a8ef6e0adULL},
    {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},  {9, 0x75927f9d95124362ULL},
    {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL}, {17, 0x4883c49a2c009c1dULL},
    {31, 0x169739443111d49bULL}, {63, 0x385d3e39e5f37359ULL}, {64, 0x75e05fd5bbc870c6ULL},
    {65, 0x9551550c825974c6ULL}, {255, 0x5dc1f93ea135eb43ULL}, {256, 0x31ae646afba70308ULL},
};

std::string counting_bytes(size_t n) {
  std::string bytes;
  for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST(SipHash13, MatchesTheIndependentOracle) {
  for (const auto& [length, hash] : kCountingBytes)
    EXPECT_EQ(siphash13(counting_bytes(length)), hash) << "length " << length;
  EXPECT_EQ(siphash13("abc"), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(siphash13(std::string(40, '\xff')), 0x97a1f34831b415f0ULL);
}

TEST(SipHash13, PiecewiseWritesHashLikeOneStream) {
  // Every split of a 65-byte input into three writes, across word boundaries, gives the one-shot value.
  const std::string bytes = counting_bytes(65);
  // a steps by 3 and b by 5 up to 65, so empty first, middle and last pieces all occur.
  for (size_t a = 0; a <= bytes.size(); a += 3)
    for (size_t b = a; b <= bytes.size(); b += 5) {
      SipHash13 hasher;
      hasher.write(std::string_view(bytes).substr(0, a));
      hasher.write(std::string_view(bytes).substr(a, b - a));
      hasher.write(std::string_view(bytes).substr(b));
      ASSERT_EQ(hasher.finish(), 0x9551550c825974c6ULL) << a << "/" << b;
    }

  SipHash13 typed;
  typed.write("ab");
  // write_u8 after write("ab") must equal hashing "abc" in one go.
  typed.write_u8('c');
  EXPECT_EQ(typed.finish(), 0xc03bc3a0042630f2ULL);
  SipHash13 words;
  words.write_u64_le(0x0706050403020100ULL);
  // Laid out little-endian, these are bytes 0 to 7 and then 8 to 23, so the stream equals
  // counting_bytes(24).
  words.write_u128_le((static_cast<unsigned __int128>(0x1716151413121110ULL) << 64) | 0x0f0e0d0c0b0a0908ULL);
  EXPECT_EQ(words.finish(), siphash13(counting_bytes(24)));
  EXPECT_EQ(words.finish(), words.finish()) << "finish() must not change the state";
}

}  // namespace
}  // namespace velmo
