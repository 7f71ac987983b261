#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic_file.h"
#include "core/text.h"

namespace velmo {

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                            const std::filesystem::path& temp_name,
                                                            std::optional<mode_t> mode) {
  const std::filesystem::path temp = target.parent_path() / temp_name;
  const auto failed = [&](AtomicStep step, int error) {
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{step, os_error_text(error)});
  };

  // A fresh temporary file starts with the asked mode, so content such as a token is never readable by
  // others in between; the chmod below still narrows a temporary file left over from an earlier attempt.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0644));
  if (fd < 0) return std::unexpected(AtomicWriteError{AtomicStep::WriteTemp, os_error_text(errno)});
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return failed(AtomicStep::WriteTemp, error);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced || closed) return failed(AtomicStep::WriteTemp, synced ? synced : closed);
  if (mode && ::chmod(temp.c_str(), *mode) != 0) return failed(AtomicStep::SetMode, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(AtomicStep::Rename, errno);
  return {};
}

}  // namespace velmo
