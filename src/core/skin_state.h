#pragma once
// The per-host state file "state.json" that the skin side creates and owns: it holds the control token,
// the revision and the persistence flag; this side reads it and records the chosen theme in it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmo {

// An absent product means the Codex host.
inline constexpr std::string_view kDefaultProduct = "codex";

// $HOME/Library/Application Support/<product's directory>/state.json; nothing for an unknown product
// (matched case-sensitively) or an unset HOME.
std::optional<std::filesystem::path> skin_state_path(std::string_view product);

// The parsed document, or nothing when there is no path, the file is unreadable, not UTF-8 or not JSON.
// Callers must not assume an object at the top level.
std::optional<json> read_skin_state(std::string_view product);

// `revision` as the skin side means it: a non-negative integer that fits 64 bits, else nothing.
std::optional<uint64_t> state_revision(const json& document);

// Readers for the page: null (nullopt) whenever the member is missing or of another type. Never fail.
std::optional<std::string> get_stored_theme(const std::optional<std::string>& product);
std::optional<bool> get_persistence_state(const std::optional<std::string>& product);

// Records `theme_id` as the selected and last non-native theme and, unless `bump_revision` is false,
// counts the revision up; the file is replaced in one rename. Answers true.
Result<bool> sync_theme_state(const std::optional<std::string>& product, std::string_view theme_id,
                              std::optional<bool> bump_revision);

}  // namespace velmo
