#include <copyfile.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/acl.h>
#include <sys/clonefile.h>
#include <sys/errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/attributes.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

std::unexpected<std::string> failure(int error_number) {
  return std::unexpected(system_error_text(error_number));
}

// What an ACL entry may grant that counts as writing to a folder: its entries, or its ACL and
// owner, through which any of the rest can be had.
constexpr acl_perm_t kWritingPermissions[] = {
    ACL_WRITE_DATA,   ACL_ADD_FILE,       ACL_APPEND_DATA, ACL_ADD_SUBDIRECTORY,
    ACL_DELETE_CHILD, ACL_WRITE_SECURITY, ACL_CHANGE_OWNER};

struct AclFree {
  void operator()(acl_t acl) const { ::acl_free(acl); }
};

// Whether the entry allows one of kWritingPermissions on the file itself (not only on what is
// created inside it).
std::expected<bool, std::string> entry_grants_writing(acl_entry_t entry) {
  acl_tag_t tag{};
  acl_permset_t permissions = nullptr;
  acl_flagset_t flags = nullptr;
  if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permissions) != 0 ||
      ::acl_get_flagset_np(entry, &flags) != 0) {
    return failure(errno);
  }
  const int only_inherited = ::acl_get_flag_np(flags, ACL_ENTRY_ONLY_INHERIT);
  if (only_inherited < 0) return failure(errno);
  if (tag != ACL_EXTENDED_ALLOW || only_inherited == 1) return false;
  for (const acl_perm_t permission : kWritingPermissions) {
    const int granted = ::acl_get_perm_np(permissions, permission);
    if (granted < 0) return failure(errno);
    if (granted == 1) return true;
  }
  return false;
}

// The names of the open file's extended attributes.
// The list is asked for its size first; an attribute added in between makes the second call fail
// with ERANGE, and the list is asked for again, a few times at most.
std::expected<std::vector<std::string>, std::string> list_attributes(int fd) {
  constexpr int kTries = 4;
  for (int tries = 0; tries < kTries; ++tries) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0, 0);
    if (size < 0) return failure(errno);
    // A size of 0 would make the second call another size query.
    if (size == 0) return std::vector<std::string>{};
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = ::flistxattr(fd, names.data(), names.size(), 0);
    if (listed < 0 && errno == ERANGE) continue;
    if (listed < 0) return failure(errno);
    names.resize(static_cast<std::size_t>(listed));
    return attribute_names(names);
  }
  return failure(ERANGE);
}

// A clone takes the source's file flags, ACL and extended attributes, and fcopyfile puts the
// source's quarantine mark on the copy whatever it is asked (a quarantine mark, an inherited
// ACL, an immutable flag that would stop the next cycle from emptying staging); the copy keeps
// none of them but the attributes the system will not let go, and gets exactly `mode`.
// UF_COMPRESSED stays: it says the content lies compressed in hidden attributes, and without it
// the clone reads as its empty raw data.
std::expected<std::vector<KeptAttribute>, std::string> strip_copy(int copy, mode_t mode) {
  struct stat status {};
  if (::fstat(copy, &status) != 0) return failure(errno);
  if (::fchflags(copy, status.st_flags & UF_COMPRESSED) != 0) return failure(errno);
  if (auto removed = remove_acl(copy); !removed) return std::unexpected(removed.error());
  const auto names = list_attributes(copy);
  if (!names) return std::unexpected(names.error());
  auto kept = remove_attributes(*names, [copy](const std::string& name) {
    if (::fremovexattr(copy, name.c_str(), 0) == 0 || errno == ENOATTR) return 0;
    return errno;
  });
  if (kept && ::fchmod(copy, mode) != 0) return failure(errno);
  return kept;
}

// The stripped copy, or none: a copy that cannot be stripped goes.
std::expected<std::vector<KeptAttribute>, std::string> keep_stripped(int copy, int folder,
                                                                     const char* name,
                                                                     mode_t mode) {
  auto stripped = strip_copy(copy, mode);
  if (!stripped) (void)::unlinkat(folder, name, 0);
  return stripped;
}

}  // namespace

Descriptor open_without_links(int at, const char* path, int flags) {
  return Descriptor(::openat(at, path, flags | O_NOFOLLOW_ANY));
}

int exchange_at(int from_folder, const char* from, int to_folder, const char* to) {
  return ::renameatx_np(from_folder, from, to_folder, to, RENAME_SWAP);
}

int set_mode_at(int folder, const char* name, mode_t mode) {
  return ::fchmodat(folder, name, mode, AT_SYMLINK_NOFOLLOW);
}

std::expected<bool, std::string> acl_grants_writing(int fd) {
  const std::unique_ptr<struct _acl, AclFree> acl(::acl_get_fd_np(fd, ACL_TYPE_EXTENDED));
  if (!acl) {
    if (errno == ENOENT) return false;  // no ACL at all
    return failure(errno);
  }
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &entry) == 0;
       which = ACL_NEXT_ENTRY) {
    const auto grants = entry_grants_writing(entry);
    if (!grants || *grants) return grants;
  }
  return false;
}

std::expected<void, std::string> remove_acl(int file) {
  // A clone carries the source's ACL before macOS 13 (which brought CLONE_ACL), and the entries
  // its folder passes on since.
  const filesec_t security = ::filesec_init();
  if (security == nullptr) return failure(errno);
  const bool removed = ::filesec_set_property(security, FILESEC_ACL, _FILESEC_REMOVE_ACL) == 0 &&
                       ::fchmodx_np(file, security) == 0;
  const int error_number = errno;
  ::filesec_free(security);
  if (!removed) return failure(error_number);
  return {};
}

std::expected<std::vector<KeptAttribute>, std::string> create_copy(int from, int folder,
                                                                   const char* name, mode_t mode) {
  // A clone needs a volume that shares blocks; one that cannot be stripped goes, and the data
  // is copied instead.
  if (::fclonefileat(from, folder, name, CLONE_NOOWNERCOPY) == 0) {
    const Descriptor clone(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (clone.is_open()) {
      if (auto stripped = keep_stripped(clone.get(), folder, name, mode)) return stripped;
    } else if (::unlinkat(folder, name, 0) != 0) {
      return failure(errno);
    }
  }

  // Created owner-only and empty; the source's bits go on once the content is in.
  Descriptor out(
      ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.is_open()) return failure(errno);
  if (::lseek(from, 0, SEEK_SET) != 0) return failure(errno);
  if (::fcopyfile(from, out.get(), nullptr, COPYFILE_DATA) != 0) return failure(errno);
  auto stripped = keep_stripped(out.get(), folder, name, mode);
  if (!stripped) return stripped;
  if (out.close() != 0) return failure(errno);
  return stripped;
}

}  // namespace vexmo
