#pragma once
// File contents crossing between the page and the file system as Base64: the upload file the skin engine
// reads by path, and whole-file reads. Also the path rules the picture thumbnails share.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/result.h"

namespace velmo {

// TMPDIR, else the per-user temporary directory the OS reports (macOS), else /tmp.
std::filesystem::path system_temp_directory();

// An absolute path stays as it is; a relative one is taken below the resource root.
std::filesystem::path resolve_against_root(const std::string& root, std::string_view path);

// The whole file, or the errno that stopped the read (a directory fails with EISDIR).
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

// "" → "bin"; otherwise leading dots removed and the rest lower-cased (full Unicode lower-casing).
std::string normalize_upload_extension(std::string_view extension);

// Creates "velmo_upload_<number>.<extension>" in `directory` as a new file (mode 0600, never through an
// existing file or link of that name: the number counts up past names that are taken) holding `bytes`.
// Errors: "Failed to write temp file: " + the OS's text.
Result<std::filesystem::path> create_upload_file(const std::filesystem::path& directory, std::string_view bytes,
                                                 std::string_view extension, unsigned __int128 number);

// Decodes `data` and writes it to a new file "velmo_upload_<ns>.<ext>" in the temporary directory, readable
// only by the owner; answers the path. An existing file or link of that name is never opened: the next
// number is taken instead.
Result<std::string> write_temp_file_base64(std::string_view data, std::string_view extension);

// Base64 of the whole file. Holds the shared state's lock while it resolves, reads and encodes.
Result<std::string> read_file_base64(AppState& state, std::string_view path);

}  // namespace velmo
