#pragma once
// Standard padded Base64 (RFC 4648 §4). Bytes travel in std::string.

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmo {

std::string base64_encode(std::string_view bytes);

// Errors: "Invalid base64 length", "Invalid base64 character", "Invalid base64 padding".
Result<std::string> base64_decode(std::string_view text);

}  // namespace velmo
