#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "install/install.h"
#include "log.h"
#include "platform/files.h"
#include "plugin.h"
#include "text.h"

namespace vexmo {

std::expected<void, InstallError> swap_into_place(const Settings& settings,
                                                  const std::filesystem::path& root) {
  const std::filesystem::path target = plugin_dir(settings);
  if (!target.has_parent_path()) {
    return std::unexpected(InstallError::swap_failed("plugins root has no parent"));
  }
  const std::filesystem::path plugins_root = target.parent_path();
  if (auto created = create_folders(plugins_root); !created) {
    return std::unexpected(InstallError::swap_failed(created.error()));
  }
  const std::filesystem::path aside = plugins_root / (target.filename().string() + ".previous");
  struct stat status {};
  const bool target_exists = ::stat(target.c_str(), &status) == 0;

  // With no plugin in place, a folder left aside is the only copy of the last install (a run
  // ended between the moves, or a rollback failed): it goes back rather than away, so a failed
  // move below can still roll back to it.
  if (!target_exists && ::lstat(aside.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    (void)::rename(aside.c_str(), target.c_str());
  } else {
    (void)remove_tree(aside);
  }

  if (::stat(target.c_str(), &status) == 0) {
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      return std::unexpected(
          InstallError::swap_failed("moving old aside: " + system_error_text(errno)));
    }
    if (::rename(root.c_str(), target.c_str()) != 0) {
      const int error_number = errno;
      (void)::rename(aside.c_str(), target.c_str());
      log_message(settings, "swap failed, rolled back to the previous install");
      return std::unexpected(InstallError::swap_failed(system_error_text(error_number)));
    }
  } else if (::rename(root.c_str(), target.c_str()) != 0) {
    return std::unexpected(InstallError::swap_failed(system_error_text(errno)));
  }

  (void)remove_tree(aside);
  (void)remove_tree(settings.staging_dir);
  return {};
}

}  // namespace vexmo
