/*
 * Lets a link reach the opener only when it begins with one of a fixed list of scheme prefixes
 * followed by a plausible start.
 */
#include "core/link_opener.h"

#include <array>
#include <cctype>

namespace velmo {

bool is_openable_link(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
  for (std::string_view prefix : kPrefixes) {
    if (!url.starts_with(prefix)) continue;
    std::string_view rest = url.substr(prefix.size());
    return rest.size() >= 2 && (std::isalnum(static_cast<unsigned char>(rest[0])) || rest[0] == '_');
  }
  return false;
}

Result<void> open_link(std::string_view url, const LinkOpener& opener) {
  if (!is_openable_link(url)) return fail("Refused to open URL");
  return opener(std::string(url));
}

}  // namespace velmo
