#pragma once
// Where the skin engine lives (the resource root) and which program starts Node.js. Both are decided once
// at start-up, before any window exists.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmo {

std::string find_resource_root();
std::string find_node_command();

bool is_engine_dir(const std::filesystem::path& directory);
std::optional<std::string> walk_up_for_package_json(const std::filesystem::path& start);

// The steps of the node search that ask outside programs or scan nvm, each answering a usable path or
// nothing. "which" and the login shell are ended after a few seconds so a hung shell never holds up start.
std::optional<std::string> node_from_which();
std::optional<std::string> node_from_login_shell();
std::optional<std::string> newest_nvm_node(const std::filesystem::path& home);

using VersionKey = std::array<uint32_t, 3>;
VersionKey node_version_key(const std::filesystem::path& node_program);

// A path as text; byte sequences that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// "macos", "windows", or "linux" where the app is developed and tested.
std::string_view platform_name();

}  // namespace velmo
