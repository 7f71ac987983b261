/*
 * Caches JPEG thumbnails of local pictures and page-supplied cloud previews as files under a
 * per-user cache directory. Local thumbnails are named by a hash of the picture's path, size and
 * modification time, so a changed picture gets a new name; read_theme_preview serves the stored
 * file or makes and stores a new one. Cloud entries use keys from the page, which must pass
 * is_valid_cloud_preview_key before they are joined to a path. Both write through
 * write_file_atomically with a temp name per process and entry, and both treat an empty stored
 * file as absent and delete it.
 */
#include "core/preview_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/file_transfer.h"
#include "core/siphash.h"
#include "core/text.h"
#include "core/thumbnail.h"

namespace velmo {
namespace fs = std::filesystem;

namespace {

// Unique per process and entry; writes of one entry never overlap inside the process.
std::string temp_name_for(std::string_view entry) {
  // For example pid 4321 and entry "ab.jpg" give ".tmp-4321-ab.jpg".
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::string(entry);
}

std::optional<unsigned __int128> modified_nanoseconds(const struct stat& info) {
#ifdef __APPLE__
  const struct timespec& t = info.st_mtimespec;
#else
  const struct timespec& t = info.st_mtim;
#endif
  // A time before the epoch gives nothing, and the key is then built from path and size only;
  // otherwise 2 s and 5 ns give 2000000005.
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<unsigned __int128>(t.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(t.tv_nsec);
}

}  // namespace

fs::path preview_directory() {
  const char* home = std::getenv("HOME");
  // Without HOME the temporary directory is the base; the same Library/Caches subpath is used on
  // every platform.
  const fs::path base = home ? fs::path(home) : system_temp_directory();
  return base / "Library" / "Caches" / "velmo-skin-studio-previews";
}

std::string thumbnail_key(std::string_view path_text, std::optional<uint64_t> length,
                          std::optional<unsigned __int128> modified_ns) {
  // The hash covers the path bytes, a fixed end byte, then the size and, when known, the
  // modification time.
  SipHash13 hasher;
  hasher.write(path_text);
  hasher.write_u8(0xFF);
  if (length) {
    hasher.write_u64_le(*length);
    if (modified_ns) hasher.write_u128_le(*modified_ns);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  const uint64_t value = hasher.finish();
  std::string key(16, '0');
  // Sixteen hex digits, most significant first and zero-padded: a value of 0x1f gives
  // "000000000000001f.jpg".
  for (int i = 0; i < 16; ++i) key[static_cast<size_t>(15 - i)] = kDigits[(value >> (4 * i)) & 0xF];
  return key + ".jpg";
}

std::string thumbnail_key_of(const fs::path& picture) {
  const std::string text = utf8_lossy(picture.native());
  struct stat info {};
  // When stat fails the key comes from the path alone, so even a missing picture has a stable key.
  if (::stat(picture.c_str(), &info) != 0) return thumbnail_key(text, std::nullopt, std::nullopt);
  return thumbnail_key(text, static_cast<uint64_t>(info.st_size), modified_nanoseconds(info));
}

Result<std::string> read_theme_preview(AppState& state, std::string_view path) {
  // The root is copied and the lock released at the end of the block, so thumbnail work never
  // holds the shared state.
  std::string root;
  {
    auto guard = state.lock();
    if (!guard) return fail(std::move(guard.error()));
    root = (*guard)->root;
  }
  const fs::path picture = resolve_against_root(root, path);
  const std::string key = thumbnail_key_of(picture);
  const fs::path directory = preview_directory();
  const fs::path stored = directory / key;

  // A missing or unreadable cache file falls through to making the thumbnail.
  if (auto cached = read_file_bytes(stored)) {
    if (!cached->empty()) return base64_encode(*cached);
    ::unlink(stored.c_str());  // an empty thumbnail is a failed store; make it again
  }

  auto jpeg = make_thumbnail_jpeg(picture);
  if (!jpeg) return fail(std::move(jpeg.error()));

  // Best effort: a cache that cannot be written only costs the next request a new thumbnail.
  std::error_code ec;
  fs::create_directories(directory, ec);
  // The write's result is ignored; the thumbnail is answered either way.
  if (!ec) (void)write_file_atomically(stored, *jpeg, temp_name_for(key));
  return base64_encode(*jpeg);
}

bool is_valid_cloud_preview_key(std::string_view key) {
  // 1 to 128 ASCII letters, digits, '.', '-' or '_', with no "..": no key can hold a slash or name
  // a parent. "a.b-c_1" passes, "a/b" and "x..y" fail.
  if (key.empty() || key.size() > 128 || key.find("..") != std::string_view::npos) return false;
  for (const char c : key) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

namespace {

constexpr const char* kInvalidKey = "非法的预览缓存键";

fs::path cloud_directory() { return preview_directory() / "cloud"; }

}  // namespace

Result<std::string> read_cloud_preview_cache(std::string_view key) {
  if (!is_valid_cloud_preview_key(key)) return fail(kInvalidKey);
  const fs::path entry = cloud_directory() / std::string(key);
  auto bytes = read_file_bytes(entry);
  // Every read error, not only a missing file, is answered as "missing".
  if (!bytes) return fail("missing");
  if (bytes->empty()) {
    ::unlink(entry.c_str());
    return fail("missing");
  }
  return base64_encode(*bytes);
}

Result<void> write_cloud_preview_cache(std::string_view key, std::string_view data) {
  auto bytes = base64_decode(data);
  if (!bytes) return fail(std::move(bytes.error()));
  // Data is decoded and checked for emptiness before the key, so bad Base64 is reported ahead of a
  // bad key.
  if (bytes->empty()) return fail("预览数据为空");
  if (!is_valid_cloud_preview_key(key)) return fail(kInvalidKey);

  const fs::path directory = cloud_directory();
  std::error_code ec;
  fs::create_directories(directory, ec);
  // Unlike read_theme_preview, a directory that cannot be made fails the call.
  if (ec) return fail(os_error_text(ec.value()));
  auto written = write_file_atomically(directory / std::string(key), *bytes, temp_name_for(key));
  if (!written) return fail(written.error().os_text());
  return {};
}

}  // namespace velmo
