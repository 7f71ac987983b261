/*
 * Accepts a theme id only when it is non-empty and made of lowercase letters, digits and hyphens.
 */
#include "core/theme_id.h"

#include <algorithm>

namespace velmo {

bool is_valid_theme_id(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace velmo
