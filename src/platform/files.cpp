#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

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

}  // namespace

std::expected<Descriptor, std::string> open_own_folder(int at, const char* name,
                                                       const std::filesystem::path& path) {
  constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
  Descriptor folder(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!folder.is_open()) {
    const int error_number = errno;
    if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
      return std::unexpected(path.string() + " is a symbolic link");
    }
    return failure(error_number);
  }
  if (::fstat(folder.get(), &status) != 0) return failure(errno);
  if (status.st_uid != ::geteuid()) {
    return std::unexpected(owned_by_another_user(path, status.st_uid));
  }
  if ((status.st_mode & kWritableByOthers) != 0 &&
      ::fchmod(folder.get(), status.st_mode & 07777 & ~kWritableByOthers) != 0) {
    return failure(errno);
  }
  return folder;
}

std::expected<void, std::string> create_folders(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(system_error_text(error.value()));
  return {};
}

std::string owned_by_another_user(const std::filesystem::path& path, uid_t owner) {
  return path.string() + " is owned by uid " + std::to_string(owner) + ", not " +
         std::to_string(::geteuid());
}

std::expected<Descriptor, std::string> open_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) return failure(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return failure(errno);
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::string(kNotARegularFile));
  return file;
}

std::expected<void, std::string> copy_file_into(int from, int folder, const std::string& name) {
  struct stat source {};
  if (::fstat(from, &source) != 0) return failure(errno);
  if (!S_ISREG(source.st_mode)) return std::unexpected(std::string(kNotARegularFile));
  if (auto cleared = clear_name(folder, name); !cleared) return cleared;
  return create_copy(from, folder, name.c_str(), source.st_mode & 0777);
}

}  // namespace vexmo
