/*
 * Validates, repairs, locates errors in and trims UTF-8, all through utf8_sequence_length. That
 * function accepts only shortest-form encodings of scalar values: lead bytes C2 to F4, with
 * narrowed second-byte ranges after E0, ED, F0 and F4. On an ill-formed sequence it also reports
 * how many bytes to skip, which drives U+FFFD replacement and the error text. decode_at and the
 * White_Space test serve trimming. The file also holds a bounded decimal parser and errno text.
 */
#include "core/text.h"

#include <cstdint>
#include <system_error>

namespace velmo {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed; `bad` then holds the
// length of the maximal ill-formed subpart to replace (at least 1).
size_t utf8_sequence_length(std::string_view s, size_t i, size_t& bad) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // Running out of input counts as ill-formed; `bad` keeps the bytes accepted so far, so
    // "\xE2\x82" at the end gives bad = 2.
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    // A failed continuation byte leaves `bad` as is: for "\xE0\x80", 0x80 is below 0xA0, so bad =
    // 1 and 0x80 is judged again as a lead byte.
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    bad = k + 1;
  }
  return need + 1;
}

// Decodes one code point at s[i] (known to be well formed) and advances i.
char32_t decode_at(std::string_view s, size_t& i, size_t len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead-byte mask keeps 7, 5, 4 or 3 payload bits for lengths 1 to 4; each continuation adds
  // 6 more.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  // The code points with the Unicode White_Space property, including NEL, NBSP and the ideographic
  // space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t bad;
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = utf8_sequence_length(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t bad;
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = utf8_sequence_length(bytes, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping `bad` bytes gives one U+FFFD per maximal subpart: "\xE2\x82" at the end gives
      // one, "\xE0\x80" gives two.
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  size_t bad;
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = utf8_sequence_length(bytes, i, bad);
    if (len != 0) {
      i += len;
      continue;
    }
    // A valid lead byte whose continuation bytes all held until the input ran out is merely cut short.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // "ab\xE2\x82" gives incomplete from index 2 because 2 + 2 reaches the end; "\xE2\x41" gives
    // invalid, 1 byte from index 0.
    if (lead >= 0xC2 && lead <= 0xF4 && i + bad == bytes.size())
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t most) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Keeps value * 10 + digit within `most` without overflowing: with most 255, "255" passes
    // since 25 <= 25, while "256" fails since 25 > 24. Leading zeros are accepted.
    if (digit > most || value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim_whitespace(std::string_view text) {
  size_t begin = 0, bad;
  while (begin < text.size()) {
    const size_t len = utf8_sequence_length(text, begin, bad);
    size_t next = begin;
    // Stops at the first ill-formed byte, so ill-formed bytes are never trimmed.
    if (len == 0 || !is_white_space(decode_at(text, next, len))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character; continuation bytes are 10xxxxxx.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const size_t len = utf8_sequence_length(text, start, bad);
    size_t next = start;
    // The step-back covers at most three continuation bytes; when they do not form exactly one
    // well-formed character up to `end`, trimming stops there.
    if (len != end - start || !is_white_space(decode_at(text, next, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

}  // namespace velmo
