#pragma once
// The page's files and the application icons, compiled in gzip-compressed by the build (embed_files).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmo::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-3f2a.js"; icons by file name, "32x32.png"
  std::string_view mime_type;
  std::string_view gzipped;
  size_t size;  // after inflating
};

std::span<const EmbeddedFile> page_files();
std::span<const EmbeddedFile> app_icon_files();

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path);
Result<std::string> inflate(const EmbeddedFile& file);

}  // namespace velmo::shell
