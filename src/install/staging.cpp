#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "install/install.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr mode_t kStagingMode = 0700;

std::unexpected<std::string> system_failure(int error_number) {
  return std::unexpected(system_error_text(error_number));
}

// Removes what stands at `name` in the checked folder `parent` by a tree removal, as long as it
// is the running user's. A link is followed only to see whether something is there.
std::expected<void, std::string> clear_staging(int parent, const std::string& name,
                                               const std::filesystem::path& path) {
  struct stat status {};
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return system_failure(errno);
  }
  if (status.st_uid != ::geteuid()) {
    return std::unexpected(owned_by_another_user(path, status.st_uid));
  }
  struct stat target {};
  if (S_ISLNK(status.st_mode) && ::fstatat(parent, name.c_str(), &target, 0) != 0) return {};
  return remove_tree_at(parent, name.c_str());
}

}  // namespace

std::filesystem::path payload_path(const Settings& settings) {
  return settings.staging_dir / "payload.zip";
}

std::filesystem::path unpacked_dir(const Settings& settings) {
  return settings.staging_dir / "unpacked";
}

std::expected<void, InstallError> prepare_staging(const Settings& settings) {
  const auto failed = [](std::string text) {
    return std::unexpected(InstallError::unpack_failed(std::move(text)));
  };
  const std::filesystem::path& staging = settings.staging_dir;
  const std::filesystem::path work = staging.parent_path();
  if (auto created = create_folders(work); !created) return failed(created.error());
  const auto parent = open_own_folder(AT_FDCWD, work.c_str(), work);
  if (!parent) return failed(parent.error());

  const std::string name = staging.filename().string();
  if (auto cleared = clear_staging(parent->get(), name, staging); !cleared) {
    return failed(cleared.error());
  }
  if (::mkdirat(parent->get(), name.c_str(), kStagingMode) != 0) {
    return failed(system_error_text(errno));
  }
  const Descriptor folder(
      ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open() || ::fchmod(folder.get(), kStagingMode) != 0) {
    return failed(system_error_text(errno));
  }
  return {};
}

}  // namespace vexmo
