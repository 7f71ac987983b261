#pragma once
// UTF-8 helpers shared by everything that turns outside bytes (child output, paths, network) into text.

#include <string>
#include <string_view>

namespace velmo {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart (the WHATWG / Unicode rule).
std::string utf8_lossy(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_whitespace(std::string_view text);

// The OS's text for an errno value, e.g. "No such file or directory".
std::string os_error_text(int error_number);

}  // namespace velmo
