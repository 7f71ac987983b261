/*
 * Looks up gzip-compressed embedded files by path and inflates each into a buffer of its recorded
 * size.
 */
#include "shell/embedded_files.h"

#include <zlib.h>

#include <algorithm>

namespace velmo::shell {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
  auto it = std::ranges::find(files, path, &EmbeddedFile::path);
  return it == files.end() ? nullptr : &*it;
}

Result<std::string> inflate(const EmbeddedFile& file) {
  if (file.size == 0) return std::string();
  std::string out(file.size, '\0');
  z_stream z{};
  // Window bits 15 + 16 make zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("Cannot inflate " + std::string(file.path));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.gzipped.data()));
  z.avail_in = static_cast<uInt>(file.gzipped.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = ::inflate(&z, Z_FINISH);
  // One Z_FINISH pass; it counts only if the stream ended having produced exactly file.size bytes.
  const bool whole = rc == Z_STREAM_END && z.total_out == file.size;
  inflateEnd(&z);
  if (!whole) return fail("Cannot inflate " + std::string(file.path));
  return out;
}

}  // namespace velmo::shell
