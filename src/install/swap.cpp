#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "install/install.h"
#include "log.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "plugin.h"
#include "text.h"

namespace vexmo {
namespace {

bool exists_at(int folder, const char* name, struct stat& status) {
  return ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether `name` in `parent` is still the folder open as `folder`.
bool still_names(int parent, const std::string& name, int folder) {
  struct stat named {
  }, opened{};
  return exists_at(parent, name.c_str(), named) && ::fstat(folder, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

}  // namespace

std::expected<void, InstallError> swap_into_place(const Settings& settings, const Staging& staging,
                                                  const PluginRoot& root) {
  const auto failed = [](std::string text) {
    return std::unexpected(InstallError::swap_failed(std::move(text)));
  };
  const std::filesystem::path target = plugin_dir(settings);
  if (!target.has_parent_path()) return failed("plugins root has no parent");
  // Reached from "/" without a link and opened once: every move and removal below is relative
  // to this folder. The folders on the way are the host's, whoever owns them; a link among them
  // would take the install wherever it leads.
  auto plugins = open_folder_without_links(target.parent_path(), true);
  if (!plugins) return failed(std::move(plugins.error()));
  const int at = plugins->get();
  const std::string name = target.filename().string();
  const std::string aside = name + ".previous";

  // What moves in is the folder that was checked, not whatever has taken its name since.
  if (!still_names(root.parent.get(), root.name, root.folder.get())) {
    return failed(root.path.string() + " was replaced after it was checked");
  }

  // With no plugin in place, a folder left aside is the only copy of the last install (a run
  // ended between the moves, or a rollback failed): it goes back rather than away, so a failed
  // move below can still roll back to it.
  struct stat status {};
  if (!exists_at(at, name.c_str(), status) && exists_at(at, aside.c_str(), status) &&
      S_ISDIR(status.st_mode)) {
    (void)::renameat(at, aside.c_str(), at, name.c_str());
  } else {
    (void)remove_tree_at(at, aside.c_str());
  }

  const char* incoming = root.name.c_str();
  if (exists_at(at, name.c_str(), status)) {
    if (::renameat(at, name.c_str(), at, aside.c_str()) != 0) {
      return failed("moving old aside: " + system_error_text(errno));
    }
    if (::renameat(root.parent.get(), incoming, at, name.c_str()) != 0) {
      const int error_number = errno;
      (void)::renameat(at, aside.c_str(), at, name.c_str());
      log_message(settings, "swap failed, rolled back to the previous install");
      return failed(system_error_text(error_number));
    }
  } else if (::renameat(root.parent.get(), incoming, at, name.c_str()) != 0) {
    return failed(system_error_text(errno));
  }

  (void)remove_tree_at(at, aside.c_str());
  (void)remove_tree_at(staging.work.get(), staging.path.filename().c_str());
  return {};
}

}  // namespace vexmo
