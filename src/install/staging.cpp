#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "install/install.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr mode_t kStagingMode = 0700;
// The program's own folders at the end of the way to staging: Vexmo/ (0755, it also holds the
// program) and Updater/ (0700: nobody else needs to look inside).
constexpr std::array<mode_t, 2> kWorkFolderModes = {0755, 0700};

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
  return settings.staging_dir / kPayloadName;
}

std::filesystem::path unpacked_dir(const Settings& settings) {
  return settings.staging_dir / kUnpackedName;
}

std::expected<Descriptor, std::string> open_work_folder(const Settings& settings) {
  return open_checked_folder(settings.staging_dir.parent_path(), kWorkFolderModes);
}

std::expected<Staging, InstallError> prepare_staging(const Settings& settings) {
  const auto failed = [](std::string text) {
    return std::unexpected(InstallError::unpack_failed(std::move(text)));
  };
  auto work = open_work_folder(settings);
  if (!work) return failed(std::move(work.error()));

  const std::filesystem::path& path = settings.staging_dir;
  const std::string name = path.filename().string();
  if (auto cleared = clear_staging(work->get(), name, path); !cleared) {
    return failed(cleared.error());
  }
  if (::mkdirat(work->get(), name.c_str(), kStagingMode) != 0) {
    return failed(system_error_text(errno));
  }
  Descriptor folder(
      ::openat(work->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Set apart from the creation: the umask may have taken bits the owner needs.
  if (!folder.is_open() || ::fchmod(folder.get(), kStagingMode) != 0) {
    return failed(system_error_text(errno));
  }
  return Staging{.work = std::move(*work), .folder = std::move(folder), .path = path};
}

}  // namespace vexmo
