/*
 * Moves file contents between the page and the file system as Base64. write_temp_file_base64
 * decodes the data, cleans the extension, and hands both to create_upload_file, which tries names
 * numbered from the current nanosecond clock and counts up while names are taken. read_file_base64
 * resolves a relative path against the shared state's root while holding its lock, then reads with
 * read_file_bytes. The temp directory, root resolution and raw reads are also used by the preview
 * cache.
 */
#include "core/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/text.h"

namespace velmo {
namespace fs = std::filesystem;

namespace {

// Another file that happens to carry the same clock reading is skipped; this many taken names in a row
// means something else is wrong, and its error is reported.
constexpr int kNameAttempts = 1000;

// A clock set before the epoch gives 0 rather than a negative count.
unsigned __int128 nanoseconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

// std::to_string has no overload for unsigned __int128. For example 1234 builds "4", "34", "234",
// "1234"; the do-while makes 0 give "0".
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

fs::path system_temp_directory() {
  // An empty TMPDIR is treated as unset.
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) return fs::path(tmpdir);
#ifdef _CS_DARWIN_USER_TEMP_DIR
  char buffer[1024];
  // confstr returns the length needed including the NUL: 0 means no answer and a length above the
  // buffer means it was truncated, so both fall through to /tmp.
  if (const size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer); n > 0 && n <= sizeof buffer)
    return fs::path(buffer);
#endif
  return fs::path("/tmp");
}

// For example root "/r" and "a/b.png" give "/r/a/b.png"; "/x.png" stays as given.
fs::path resolve_against_root(const std::string& root, std::string_view path) {
  fs::path given{std::string(path)};
  if (given.is_absolute()) return given;
  return fs::path(root) / given;
}

std::expected<std::string, int> read_file_bytes(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of processes spawned by other threads, such as the link
  // handler.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  struct stat info {};
  // The size only reserves space; the loop reads to end of file, so a file with a reported size of
  // 0 or one that grows is still read whole.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int error_number = errno;
      ::close(fd);
      return std::unexpected(error_number);
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// For example ".PNG" gives "png" and "..JPG" gives "jpg"; "." becomes "" because the "bin" check
// runs before the dots are removed.
std::string normalize_upload_extension(std::string_view extension) {
  if (extension.empty()) return "bin";
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  // glib's lower-casing is the full Unicode one (İ → i̇, final sigma); it is already linked for libvips.
  const std::string text = utf8_lossy(extension);
  // glib expects valid UTF-8, hence utf8_lossy first; the returned copy is freed with g_free.
  std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())),
                                                  g_free);
  // If glib returns nothing, the text is used without lower-casing.
  return lower ? std::string(lower.get()) : text;
}

Result<fs::path> create_upload_file(const fs::path& directory, std::string_view bytes, std::string_view extension,
                                    unsigned __int128 number) {
  // The directory is shared with every other user and program, so the file must be a new one of ours:
  // never a file or link that someone placed under the predictable name beforehand.
  for (int attempt = 1;; ++attempt, ++number) {
    // For example number 1700000000123456789 and "png" give
    // "velmo_upload_1700000000123456789.png"; a second attempt uses the number ending 790.
    const fs::path path = directory / ("velmo_upload_" + decimal(number) + "." + std::string(extension));
    // O_CREAT with O_EXCL fails on any existing name, a link included, and O_NOFOLLOW adds to
    // that; mode 0600 leaves the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name is retried, up to kNameAttempts tries; any other error fails at once.
      if (errno == EEXIST && attempt < kNameAttempts) continue;
      return fail("Failed to write temp file: " + os_error_text(errno));
    }
    // The write's error wins; a close error is reported only when the write succeeded.
    int error_number = write_all_to_fd(fd, bytes) ? 0 : errno;
    if (::close(fd) != 0 && error_number == 0) error_number = errno;
    if (error_number != 0) {
      ::unlink(path.c_str());
      return fail("Failed to write temp file: " + os_error_text(error_number));
    }
    return path;
  }
}

Result<std::string> write_temp_file_base64(std::string_view data, std::string_view extension) {
  auto bytes = base64_decode(data);
  if (!bytes) return fail(std::move(bytes.error()));
  auto path = create_upload_file(system_temp_directory(), *bytes, normalize_upload_extension(extension),
                                 nanoseconds_since_epoch());
  if (!path) return fail(std::move(path.error()));
  return utf8_lossy(path->native());
}

Result<std::string> read_file_base64(AppState& state, std::string_view path) {
  // The guard lives to the end of the function, so the lock covers resolving, reading and
  // encoding; a failed lock passes its error on.
  auto guard = state.lock();
  if (!guard) return fail(std::move(guard.error()));
  const fs::path resolved = resolve_against_root((*guard)->root, path);
  auto bytes = read_file_bytes(resolved);
  if (!bytes) return fail("Failed to read " + utf8_lossy(resolved.native()) + ": " + os_error_text(bytes.error()));
  return base64_encode(*bytes);
}

}  // namespace velmo
