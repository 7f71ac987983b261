#pragma once
// The one rule every path that records or live-switches a theme applies to its id.

#include <string_view>

namespace velmo {

// Not empty, and only a to z, 0 to 9 and "-". The native-look id "__velmo_native__" fails on purpose.
bool is_valid_theme_id(std::string_view id);

}  // namespace velmo
