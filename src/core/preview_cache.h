#pragma once
// The per-user preview directory: thumbnails of local pictures, named by path and file metadata, and the
// cloud gallery's downloaded previews in its subdirectory "cloud".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/result.h"

namespace velmo {

// $HOME/Library/Caches/velmo-skin-studio-previews, with the temporary directory standing in for an unset HOME.
std::filesystem::path preview_directory();

// 16 lowercase hex digits of SipHash-1-3 (zero keys) over the path text, 0xFF, then the length (8 bytes LE)
// when known and then the modification time in nanoseconds (16 bytes LE) when known, followed by ".jpg".
std::string thumbnail_key(std::string_view path_text, std::optional<uint64_t> length,
                          std::optional<unsigned __int128> modified_ns);
// The key of a picture as it is on the disk now (metadata only, never the content).
std::string thumbnail_key_of(const std::filesystem::path& picture);

// Base64 of the picture's JPEG thumbnail, from the cache when it holds one for this key, else made and
// stored (best effort) before answering. Takes the shared state's lock only to copy the resource root.
Result<std::string> read_theme_preview(AppState& state, std::string_view path);

// 1 to 128 ASCII letters, digits, ".", "-", "_", and no "..".
bool is_valid_cloud_preview_key(std::string_view key);

// Errors: "非法的预览缓存键", "missing" (absent, unreadable or empty; an empty entry is deleted).
Result<std::string> read_cloud_preview_cache(std::string_view key);
// Errors, tested in this order: the Base64 decoder's text, "预览数据为空", "非法的预览缓存键",
// then the OS's text alone.
Result<void> write_cloud_preview_cache(std::string_view key, std::string_view data);

}  // namespace velmo
