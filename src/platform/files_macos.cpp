#include <copyfile.h>
#include <fcntl.h>
#include <sys/clonefile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/descriptor.h"
#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

std::unexpected<std::string> failure(int error_number) {
  return std::unexpected(system_error_text(error_number));
}

// Takes the ACL off a file. Before macOS 12 a clone carries the source's ACL, CLONE_ACL or not.
std::expected<void, std::string> remove_acl(int file) {
  const filesec_t security = ::filesec_init();
  if (security == nullptr) return failure(errno);
  const bool removed = ::filesec_set_property(security, FILESEC_ACL, _FILESEC_REMOVE_ACL) == 0 &&
                       ::fchmodx_np(file, security) == 0;
  const int error_number = errno;
  ::filesec_free(security);
  if (!removed) return failure(error_number);
  return {};
}

// A clone takes the source's file flags, ACL and extended attributes (a quarantine mark, an
// immutable flag that would stop the next cycle from emptying staging); the copy keeps none of
// them, and gets exactly `mode`. UF_COMPRESSED stays: it says the content lies compressed in
// hidden attributes, and without it the clone reads as its empty raw data.
std::expected<void, std::string> strip_clone(int folder, const char* name, mode_t mode) {
  const Descriptor clone(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!clone.is_open()) return failure(errno);
  struct stat status {};
  if (::fstat(clone.get(), &status) != 0) return failure(errno);
  if (::fchflags(clone.get(), status.st_flags & UF_COMPRESSED) != 0) return failure(errno);
  if (auto removed = remove_acl(clone.get()); !removed) return removed;
  const ssize_t size = ::flistxattr(clone.get(), nullptr, 0, 0);
  if (size < 0) return failure(errno);
  std::vector<char> names(static_cast<std::size_t>(size) + 1, '\0');
  const ssize_t listed = ::flistxattr(clone.get(), names.data(), names.size() - 1, 0);
  if (listed < 0) return failure(errno);
  for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
    const char* attribute = names.data() + at;
    if (::fremovexattr(clone.get(), attribute, 0) != 0) return failure(errno);
    at += std::strlen(attribute) + 1;
  }
  if (::fchmod(clone.get(), mode) != 0) return failure(errno);
  return {};
}

}  // namespace

std::expected<void, std::string> create_copy(int from, int folder, const char* name, mode_t mode) {
  // A clone needs a volume that shares blocks; one that cannot be stripped goes, and the data
  // is copied instead.
  if (::fclonefileat(from, folder, name, CLONE_NOOWNERCOPY) == 0) {
    if (strip_clone(folder, name, mode)) return {};
    if (::unlinkat(folder, name, 0) != 0) return failure(errno);
  }

  // Created owner-only and empty; the source's bits go on once the content is in.
  Descriptor out(
      ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.is_open()) return failure(errno);
  if (::lseek(from, 0, SEEK_SET) != 0) return failure(errno);
  if (::fcopyfile(from, out.get(), nullptr, COPYFILE_DATA) != 0) return failure(errno);
  if (::fchmod(out.get(), mode) != 0) return failure(errno);
  if (out.close() != 0) return failure(errno);
  return {};
}

}  // namespace vexmo
