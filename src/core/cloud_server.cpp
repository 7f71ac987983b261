/*
 * Resolves the cloud server address: the environment value with spaces, tabs, CR and LF trimmed,
 * or the build's default when the value is null or only blanks.
 */
#include "core/cloud_server.h"

#ifndef VELMO_DEFAULT_CLOUD_SERVER
#error "VELMO_DEFAULT_CLOUD_SERVER is set by the build (src/core/CMakeLists.txt)"
#endif

namespace velmo {

std::string_view default_cloud_server() { return VELMO_DEFAULT_CLOUD_SERVER; }

std::string cloud_server_from(const char* variable) {
  constexpr std::string_view blanks = " \t\r\n";
  std::string_view text = variable ? variable : "";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::string(default_cloud_server());
  // For example, " host\n" becomes "host".
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  return std::string(text);
}

}  // namespace velmo
