#pragma once
// The client of the loopback control endpoint that a skinned host's runtime serves: one POST to
// /v1/theme carrying the host's control token and revision from its state file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velmo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// POSTs `body` as JSON to 127.0.0.1:port/v1/theme with the extra headers in order, reads until the peer
// closes, and answers the body of a 2xx answer (chunked coding undone), else the error text.
Result<std::string> http_post_json(uint16_t port, std::string_view body, const HeaderList& headers);

// Undoes chunked transfer coding on raw bytes; stops quietly at the first thing it cannot read.
std::string decode_chunked(std::string_view body);

// Asks the host to switch to `theme_id` through its control endpoint. The token never appears in what
// this answers, success or failure.
Result<std::string> switch_theme_fast(std::string_view theme_id, uint16_t port, const std::optional<std::string>& product);

}  // namespace velmo
