#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/descriptor.h"
#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr std::size_t kCopyBufferSize = 65'536;
constexpr std::size_t kRangeChunk = 1 << 20;

std::unexpected<std::string> failure(int error_number) {
  return std::unexpected(system_error_text(error_number));
}

// Copies with reads and writes from `offset` on, for volumes where the kernel can do neither a
// clone nor an in-kernel copy.
std::expected<void, std::string> copy_by_reading(int in, int out, off_t offset) {
  std::array<char, kCopyBufferSize> buffer;
  for (;;) {
    const ssize_t got = ::pread(in, buffer.data(), buffer.size(), offset);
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
    offset += got;
  }
}

// A clone where the volume shares blocks, otherwise an in-kernel copy, otherwise reads and
// writes. Each moves the content alone, from the start of `in`.
std::expected<void, std::string> copy_content(int in, int out) {
  if (::ioctl(out, FICLONE, in) == 0) return {};
  off_t offset = 0;
  for (;;) {
    const ssize_t copied = ::copy_file_range(in, &offset, out, nullptr, kRangeChunk, 0);
    if (copied == 0) return {};
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                             errno == EOPNOTSUPP || errno == EPERM;
    if (offset > 0 || !unsupported) return failure(errno);
    return copy_by_reading(in, out, 0);
  }
}

// The system call that sets a mode without following a link (Linux 6.6); the C library's
// fchmodat does the same through /proc, which a chroot may lack.
#ifndef SYS_fchmodat2
constexpr long SYS_fchmodat2 = 452;
#endif

}  // namespace

Descriptor open_without_links(int at, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  return Descriptor(static_cast<int>(::syscall(SYS_openat2, at, path, &how, sizeof how)));
}

int exchange_at(int from_folder, const char* from, int to_folder, const char* to) {
  return ::renameat2(from_folder, from, to_folder, to, RENAME_EXCHANGE);
}

int set_mode_at(int folder, const char* name, mode_t mode) {
  if (::syscall(SYS_fchmodat2, folder, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != ENOSYS) return -1;
  return ::fchmodat(folder, name, mode, AT_SYMLINK_NOFOLLOW);
}

std::expected<bool, std::string> acl_grants_writing(int) {
  return false;
}

std::expected<void, std::string> remove_acl(int fd) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
      return failure(errno);
    }
  }
  return {};
}

// A new file gets no attribute of its source here: nothing is left to list.
std::expected<std::vector<KeptAttribute>, std::string> create_copy(int from, int folder,
                                                                   const char* name, mode_t mode) {
  // Created owner-only and empty; the source's bits go on once the content is in.
  Descriptor out(
      ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.is_open()) return failure(errno);
  if (auto copied = copy_content(from, out.get()); !copied) return std::unexpected(copied.error());
  if (::fchmod(out.get(), mode) != 0) return failure(errno);
  if (out.close() != 0) return failure(errno);
  return std::vector<KeptAttribute>{};
}

}  // namespace vexmo
