#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/text.h"

namespace velmo {
namespace fs = std::filesystem;

std::string AtomicWriteError::os_text() const { return os_error_text(error_number); }

bool write_all_to_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::expected<void, AtomicWriteError> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                            std::string_view temp_name,
                                                            std::optional<fs::perms> mode) {
  const fs::path temp_path = path.parent_path() / fs::path(std::string(temp_name));
  const auto failed = [&](AtomicStep step, int error_number, int fd) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp_path.c_str());
    return std::unexpected(AtomicWriteError{step, error_number, temp_path});
  };

  // A fresh temporary file starts with the asked mode, so content such as a token is never readable by
  // others in between; the fchmod below still narrows a temporary file left over from an earlier attempt.
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        mode ? static_cast<mode_t>(*mode) : mode_t{0666});
  if (fd < 0) {
    // Nothing was created, so there is nothing to remove (and a file of that name is not ours to delete).
    return std::unexpected(AtomicWriteError{AtomicStep::Write, errno, temp_path});
  }
  if (!write_all_to_fd(fd, bytes) || ::fsync(fd) != 0) return failed(AtomicStep::Write, errno, fd);
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) return failed(AtomicStep::Chmod, errno, fd);
  if (::close(fd) != 0) return failed(AtomicStep::Write, errno, -1);
  if (std::rename(temp_path.c_str(), path.c_str()) != 0) return failed(AtomicStep::Rename, errno, -1);
  return {};
}

}  // namespace velmo
