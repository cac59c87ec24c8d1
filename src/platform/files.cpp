#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "text.h"

namespace vexmo {
namespace {

constexpr std::string_view kNotARegularFile = "not a regular file";

std::unexpected<std::string> failure(int error_number) {
  return std::unexpected(system_error_text(error_number));
}

// Clears `name` in `folder` for a new file: a file or link there goes, a folder stays.
std::expected<void, std::string> clear_name(int folder, const std::string& name) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failure(errno);
  }
  if (S_ISDIR(status.st_mode)) return failure(EISDIR);
  if (::unlinkat(folder, name.c_str(), 0) != 0) return failure(errno);
  return {};
}

// The file opened, as long as it is a regular file.
std::expected<Descriptor, std::string> checked_regular_file(Descriptor file) {
  if (!file.is_open()) return failure(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return failure(errno);
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::string(kNotARegularFile));
  return file;
}

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr mode_t kCreatedAncestorMode = 0755;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<std::string> symbolic_link(const std::filesystem::path& path) {
  return std::unexpected(path.string() + " is a symbolic link");
}

// What stopped `folder`, the attempt to open `name` in `at`: a link there, or the system's error.
std::expected<Descriptor, std::string> opened_folder(Descriptor folder, int at, const char* name,
                                                     const std::filesystem::path& path) {
  if (folder.is_open()) return folder;
  const int error_number = errno;
  struct stat status {};
  if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
    return symbolic_link(path);
  }
  return failure(error_number);
}

// Opens the folder `name` in `at`, refusing a link there.
std::expected<Descriptor, std::string> open_folder_at(int at, const char* name,
                                                      const std::filesystem::path& path) {
  return opened_folder(Descriptor(::openat(at, name, kFolderFlags)), at, name, path);
}

// Opens the folder `name` in `at`, creating it with `mode` when it is missing.
std::expected<Descriptor, std::string> open_or_create_folder(int at, const char* name, mode_t mode,
                                                             const std::filesystem::path& path) {
  Descriptor folder(::openat(at, name, kFolderFlags));
  if (!folder.is_open() && errno == ENOENT) {
    if (::mkdirat(at, name, mode) != 0 && errno != EEXIST) return failure(errno);
    folder.reset(::openat(at, name, kFolderFlags));
  }
  return opened_folder(std::move(folder), at, name, path);
}

// A folder above the program's own: nobody but root (or the running user) may change what it
// holds, or the folders below could be swapped for others. In a root-owned sticky folder others
// may add entries but not rename or remove ours; an ACL may still give them that.
std::expected<void, std::string> check_trusted_folder(int folder,
                                                      const std::filesystem::path& path) {
  struct stat status {};
  if (::fstat(folder, &status) != 0) return failure(errno);
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    return std::unexpected(path.string() + " is owned by uid " + std::to_string(status.st_uid) +
                           ", not 0");
  }
  const bool sticky_root_folder = status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
  if (!sticky_root_folder && (status.st_mode & kWritableByOthers) != 0) {
    return std::unexpected(path.string() + " is writable by others");
  }
  const auto acl = acl_grants_writing(folder);
  if (!acl) return std::unexpected(acl.error());
  if (*acl) return std::unexpected(path.string() + " grants writing through an ACL");
  return {};
}

// One of the program's own folders: the running user's, with no ACL and exactly `mode`.
std::expected<Descriptor, std::string> open_program_folder(int at, const char* name, mode_t mode,
                                                           const std::filesystem::path& path) {
  if (::mkdirat(at, name, mode) != 0 && errno != EEXIST) return failure(errno);
  auto folder = open_own_folder(at, name, path);
  if (!folder) return folder;
  if (auto removed = remove_acl(folder->get()); !removed) return std::unexpected(removed.error());
  struct stat status {};
  if (::fstat(folder->get(), &status) != 0) return failure(errno);
  if ((status.st_mode & 07777) != mode && ::fchmod(folder->get(), mode) != 0) return failure(errno);
  return folder;
}

// The components of an absolute path, or nothing for a relative one.
std::optional<std::vector<std::string>> components_of(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& component : path.relative_path()) {
    if (!component.empty()) names.push_back(component.string());
  }
  return names;
}

// Opens "/" and then each of `names` in the folder before it, following no link: `open_next(at,
// index, reached)` opens names[index] in `at`, `reached` being the path up to it, and `check`
// looks at every folder opened, "/" included, before anything below it is touched.
template <typename OpenNext, typename Check>
std::expected<Descriptor, std::string> walk_down(const std::vector<std::string>& names,
                                                 const OpenNext& open_next, const Check& check) {
  std::filesystem::path reached = "/";
  Descriptor folder(::open("/", kFolderFlags));
  if (!folder.is_open()) return failure(errno);
  if (auto checked = check(folder.get(), reached, 0); !checked) {
    return std::unexpected(checked.error());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    reached /= names[i];
    auto next = open_next(folder.get(), i, reached);
    if (!next) return next;
    if (auto checked = check(next->get(), reached, i + 1); !checked) {
      return std::unexpected(checked.error());
    }
    folder = std::move(*next);
  }
  return folder;
}

}  // namespace

std::expected<Descriptor, std::string> open_checked_folder(const std::filesystem::path& path,
                                                           std::span<const mode_t> own_modes) {
  const auto names = components_of(path);
  if (!names || names->size() < own_modes.size()) return failure(EINVAL);
  const std::size_t first_own = names->size() - own_modes.size();
  const auto open_next = [&](int at, std::size_t i, const std::filesystem::path& reached) {
    const char* name = (*names)[i].c_str();
    return i < first_own ? open_or_create_folder(at, name, kCreatedAncestorMode, reached)
                         : open_program_folder(at, name, own_modes[i - first_own], reached);
  };
  // "/" and the folders above the program's own; those are checked as they are opened.
  const auto check = [&](int folder, const std::filesystem::path& reached,
                         std::size_t depth) -> std::expected<void, std::string> {
    if (depth > first_own) return {};
    return check_trusted_folder(folder, reached);
  };
  return walk_down(*names, open_next, check);
}

std::expected<Descriptor, std::string> open_folder_without_links(const std::filesystem::path& path,
                                                                 bool create_missing) {
  const auto names = components_of(path);
  if (!names) return failure(EINVAL);
  const auto open_next = [&](int at, std::size_t i, const std::filesystem::path& reached) {
    const char* name = (*names)[i].c_str();
    if (create_missing) return open_or_create_folder(at, name, kCreatedAncestorMode, reached);
    return open_folder_at(at, name, reached);
  };
  const auto anything = [](int, const std::filesystem::path&,
                           std::size_t) -> std::expected<void, std::string> { return {}; };
  return walk_down(*names, open_next, anything);
}

bool names_a_folder(std::string_view error) {
  // A refusal begins with the folder's absolute path; the system's texts never do.
  return error.starts_with('/');
}

std::expected<Descriptor, std::string> open_own_folder(int at, const char* name,
                                                       const std::filesystem::path& path) {
  auto folder = open_folder_at(at, name, path);
  if (!folder) return folder;
  struct stat status {};
  if (::fstat(folder->get(), &status) != 0) return failure(errno);
  if (status.st_uid != ::geteuid()) {
    return std::unexpected(owned_by_another_user(path, status.st_uid));
  }
  if ((status.st_mode & kWritableByOthers) != 0 &&
      ::fchmod(folder->get(), status.st_mode & 07777 & ~kWritableByOthers) != 0) {
    return failure(errno);
  }
  return folder;
}

std::string owned_by_another_user(const std::filesystem::path& path, uid_t owner) {
  return path.string() + " is owned by uid " + std::to_string(owner) + ", not " +
         std::to_string(::geteuid());
}

std::expected<Descriptor, std::string> open_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  return checked_regular_file(
      Descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
}

std::expected<Descriptor, std::string> open_regular_file_at(int folder, const char* name) {
  return checked_regular_file(Descriptor(
      ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)));
}

std::expected<std::vector<KeptAttribute>, std::string> copy_file_into(int from, int folder,
                                                                      const std::string& name) {
  struct stat source {};
  if (::fstat(from, &source) != 0) return failure(errno);
  if (!S_ISREG(source.st_mode)) return std::unexpected(std::string(kNotARegularFile));
  if (auto cleared = clear_name(folder, name); !cleared) return std::unexpected(cleared.error());
  return create_copy(from, folder, name.c_str(), source.st_mode & 0777);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = EIO;  // so that a caller's errno does not speak of an earlier call
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace vexmo
