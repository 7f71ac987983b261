#pragma once
// UTF-8 helpers shared by everything that turns outside bytes (child output, paths, network) into text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart (the WHATWG / Unicode rule).
std::string utf8_lossy(std::string_view bytes);

// Where the bytes stop being UTF-8, in words: "invalid utf-8 sequence of N bytes from index I", or, for a
// sequence cut off by the end, "incomplete utf-8 byte sequence from index I". nullopt for valid UTF-8.
std::optional<std::string> utf8_error_text(std::string_view bytes);

// An unsigned decimal number: an optional leading '+', then at least one digit and nothing else, not above
// `most`. Anything else (a sign '-', spaces, an overflow) is nullopt.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t most = UINT64_MAX);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_whitespace(std::string_view text);

// The OS's text for an errno value, e.g. "No such file or directory".
std::string os_error_text(int error_number);

}  // namespace velmo
