#pragma once
// Replacing a file that others may read: the new content goes to a temporary file in the same directory,
// is flushed, gets its mode, and takes the old file's place in one rename. The old file survives every
// failure, and the first error is the one reported.

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "core/result.h"

namespace velmo {

enum class AtomicStep { WriteTemp, SetMode, Rename };

struct AtomicWriteError {
  AtomicStep step;
  std::string text;  // the OS's text
};

// `temp_name` is a file name inside the target's directory. `mode`, when given, is the mode a fresh temporary
// file is created with, and is set on the temporary file again before the rename. A failed attempt removes
// its temporary file.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view bytes,
                                                            const std::filesystem::path& temp_name,
                                                            std::optional<mode_t> mode = std::nullopt);

}  // namespace velmo
