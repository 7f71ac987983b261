#include "core/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/text.h"

namespace velmo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: halves the lookups of the classic one-character table.
constexpr auto kPairs = [] {
  std::array<uint16_t, 4096> t{};
  for (unsigned i = 0; i < 4096; ++i) {
    const auto hi = static_cast<unsigned char>(kAlphabet[i >> 6]);
    const auto lo = static_cast<unsigned char>(kAlphabet[i & 63]);
    t[i] = static_cast<uint16_t>(hi | (lo << 8));  // first character in the low byte
  }
  return t;
}();

constexpr uint32_t kInvalid = 1u << 24;

// Per-position tables with the 6-bit value already shifted into place; '=' counts as invalid so the fast
// loop only accepts full groups, and any group it rejects is judged again by the exact rules.
constexpr auto make_decode_table(int shift) {
  std::array<uint32_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint32_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i << shift;
  return t;
}
constexpr auto kDec0 = make_decode_table(18);
constexpr auto kDec1 = make_decode_table(12);
constexpr auto kDec2 = make_decode_table(6);
constexpr auto kDec3 = make_decode_table(0);

inline void put_pair(char* out, uint32_t twelve_bits) {
  const uint16_t p = kPairs[twelve_bits];
  out[0] = static_cast<char>(p & 0xFF);
  out[1] = static_cast<char>(p >> 8);
}

// Eight characters in memory order, first character in the low byte.
inline void store_chars(char* out, uint64_t chars) {
  if constexpr (std::endian::native == std::endian::big) chars = std::byteswap(chars);
  std::memcpy(out, &chars, sizeof chars);
}

inline bool is_alphabet_or_pad(unsigned char c) { return c == '=' || kDec3[c] != kInvalid; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const size_t n = bytes.size();
  const size_t out_len = (n + 2) / 3 * 4;
  std::string out;
  out.resize_and_overwrite(out_len, [&](char* dst, size_t) {
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    // Six bytes per step from one 8-byte load (hence the 2 bytes of look-ahead), eight characters out.
    for (; i + 8 <= n; i += 6, dst += 8) {
      uint64_t v;
      std::memcpy(&v, src + i, sizeof v);
      if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
      const uint64_t chars = uint64_t{kPairs[(v >> 52) & 0xFFF]} | (uint64_t{kPairs[(v >> 40) & 0xFFF]} << 16) |
                             (uint64_t{kPairs[(v >> 28) & 0xFFF]} << 32) | (uint64_t{kPairs[(v >> 16) & 0xFFF]} << 48);
      store_chars(dst, chars);
    }
    for (; i + 3 <= n; i += 3, dst += 4) {
      const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
      put_pair(dst, v >> 12);
      put_pair(dst + 2, v & 0xFFF);
    }
    if (n - i == 1) {
      const uint32_t v = uint32_t{src[i]} << 16;
      put_pair(dst, v >> 12);
      dst[2] = '=';
      dst[3] = '=';
    } else if (n - i == 2) {
      const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8);
      put_pair(dst, v >> 12);
      dst[2] = kAlphabet[(v >> 6) & 63];
      dst[3] = '=';
    }
    return out_len;
  });
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  text = trim_whitespace(text);
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return fail("Invalid base64 length");

  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  std::string out;
  std::string error;
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* dst, size_t) -> size_t {
    char* const start = dst;
    size_t g = 0;
    // Two groups per step with one 8-byte store; the 2 spare bytes are overwritten by the next step, so
    // the wide path stops while at least one more group's room remains.
    for (; g + 3 <= groups; g += 2, src += 8, dst += 6) {
      const uint32_t a = kDec0[src[0]] | kDec1[src[1]] | kDec2[src[2]] | kDec3[src[3]];
      const uint32_t b = kDec0[src[4]] | kDec1[src[5]] | kDec2[src[6]] | kDec3[src[7]];
      if ((a | b) >= kInvalid) break;
      uint64_t v = (uint64_t{a} << 40) | (uint64_t{b} << 16);
      if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
      std::memcpy(dst, &v, sizeof v);
    }
    for (; g < groups; ++g, src += 4) {
      const uint32_t v = kDec0[src[0]] | kDec1[src[1]] | kDec2[src[2]] | kDec3[src[3]];
      if (v < kInvalid) [[likely]] {
        dst[0] = static_cast<char>(v >> 16);
        dst[1] = static_cast<char>(v >> 8);
        dst[2] = static_cast<char>(v);
        dst += 3;
        continue;
      }
      // Characters are judged before padding within a group; the first failing group decides.
      for (int k = 0; k < 4; ++k) {
        if (!is_alphabet_or_pad(src[k])) {
          error = "Invalid base64 character";
          return 0;
        }
      }
      const bool pad2 = src[2] == '=', pad3 = src[3] == '=';
      if (src[0] == '=' || src[1] == '=' || (pad2 && !pad3) || (pad3 && g + 1 != groups)) {
        error = "Invalid base64 padding";
        return 0;
      }
      const uint32_t w = kDec0[src[0]] | kDec1[src[1]] | (pad2 ? 0 : kDec2[src[2]]) | (pad3 ? 0 : kDec3[src[3]]);
      *dst++ = static_cast<char>(w >> 16);
      if (!pad2) *dst++ = static_cast<char>(w >> 8);
      if (!pad3) *dst++ = static_cast<char>(w);
    }
    return static_cast<size_t>(dst - start);
  });
  if (!error.empty()) return fail(std::move(error));
  return out;
}

}  // namespace velmo
