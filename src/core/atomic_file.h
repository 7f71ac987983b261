#pragma once
// Replacing a file that other readers may see: the new bytes go to a temporary file beside it, which then
// takes the old file's place in one rename. A reader sees the old file or the new one, never a mixture.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

enum class AtomicStep { Write, Chmod, Rename };

struct AtomicWriteError {
  AtomicStep step;                   // where it stopped: callers word their texts by it
  int error_number;                  // errno of the failed call
  std::filesystem::path temp_path;   // the temporary file, already removed again
  std::string os_text() const;       // os_error_text(error_number)
};

// Writes `bytes` to `temp_name` in the directory of `path` (created or truncated, with `mode` or else 0666
// before the umask), flushes it to the disk, sets `mode` on it when given, and renames it onto `path`.
// On any failure the temporary file is removed and `path` is left exactly as it was; the error of the
// failed step is reported, never one from the clean-up. The directory must exist.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                            std::string_view temp_name,
                                                            std::optional<std::filesystem::perms> mode = std::nullopt);

// Writes every byte to a file descriptor, retrying interrupted writes; false leaves the reason in errno.
bool write_all_to_fd(int fd, std::string_view bytes);

}  // namespace velmo
