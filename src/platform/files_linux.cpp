#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "platform/descriptor.h"
#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr std::size_t kCopyBufferSize = 65'536;
constexpr std::size_t kRangeChunk = 1 << 20;

std::expected<void, std::string> failure(int error_number) {
  return std::unexpected(system_error_text(error_number));
}

// Copies with read and write, for volumes where the kernel can do neither a clone nor an
// in-kernel copy.
std::expected<void, std::string> copy_by_reading(int in, int out) {
  std::array<char, kCopyBufferSize> buffer;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return failure(errno);
      }
      done += put;
    }
  }
}

// A clone where the volume shares blocks, otherwise an in-kernel copy, otherwise reads and writes.
std::expected<void, std::string> copy_content(int in, int out) {
  if (::ioctl(out, FICLONE, in) == 0) return {};
  bool copied_any = false;
  for (;;) {
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kRangeChunk, 0);
    if (copied == 0) return {};
    if (copied > 0) {
      copied_any = true;
      continue;
    }
    if (errno == EINTR) continue;
    const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                             errno == EOPNOTSUPP || errno == EPERM;
    if (copied_any || !unsupported) return failure(errno);
    return copy_by_reading(in, out);
  }
}

}  // namespace

std::expected<void, std::string> copy_whole_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  const Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return failure(errno);
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return failure(errno);
  if (!S_ISREG(status.st_mode)) return failure(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);

  const mode_t mode = status.st_mode & 0777;
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return failure(errno);
  // An existing file keeps its own bits through open, and a new one loses the umask's.
  if (::fchmod(out.get(), mode) != 0) return failure(errno);

  if (auto copied = copy_content(in.get(), out.get()); !copied) return copied;
  if (out.close() != 0) return failure(errno);
  return {};
}

}  // namespace vexmo
