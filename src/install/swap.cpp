#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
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

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool exists_at(int folder, const char* name) {
  struct stat status {};
  return ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// A file system object, told apart from every other by its device and inode.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_at(int folder, const char* name) {
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return Identity{status.st_dev, status.st_ino};
}

std::optional<Identity> identity_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return Identity{status.st_dev, status.st_ino};
}

// Whether `name` in `parent` is still the folder open as `folder`.
bool still_names(int parent, const std::string& name, int folder) {
  const auto named = identity_at(parent, name.c_str());
  return named && named == identity_of(folder);
}

// The refusal of whatever stands where only this plugin's own folder may be replaced or removed.
std::string not_this_plugins(const std::filesystem::path& path) {
  return path.string() + " is not this plugin's; move it away";
}

// A leftover at the aside name, open, when it is this plugin's own; nothing when the name is
// free; the refusal of anything else, which stays where it is.
std::expected<std::optional<Descriptor>, std::string> own_leftover_at(
    int plugins, const std::string& name, const std::filesystem::path& path) {
  if (!exists_at(plugins, name.c_str())) return std::nullopt;
  Descriptor folder(::openat(plugins, name.c_str(), kFolderFlags));
  if (!folder.is_open() || !is_own_plugin(folder.get())) {
    return std::unexpected(not_this_plugins(path));
  }
  return folder;
}

// What stands at the plugin's name and may be replaced: a link, which goes as a link, or a folder
// of the running user's that is not another plugin (its manifest, when it can be read, declares
// no other identifier: the installed plugin's own may be damaged).
struct Installed {
  Identity identity;
  Descriptor folder;  // not open for a link
};

std::expected<std::optional<Installed>, std::string> replaceable_at(
    int plugins, const std::string& name, const std::filesystem::path& path) {
  struct stat status {};
  if (::fstatat(plugins, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  Installed installed;
  installed.identity = {status.st_dev, status.st_ino};
  if (S_ISLNK(status.st_mode)) return installed;
  installed.folder.reset(::openat(plugins, name.c_str(), kFolderFlags));
  if (!installed.folder.is_open() || identity_of(installed.folder.get()) != installed.identity ||
      status.st_uid != ::geteuid() || declares_another_plugin(installed.folder.get())) {
    return std::unexpected(not_this_plugins(path));
  }
  return installed;
}

// Removes what the swap moved to `name` in `at`: the folder it checked, through its descriptor,
// or the link it found, as long as that is what stands there.
void remove_moved(int at, const char* name, const Installed& moved) {
  if (moved.folder.is_open()) {
    (void)remove_folder_through(at, name, moved.folder.get());
  } else if (identity_at(at, name) == moved.identity) {
    (void)::unlinkat(at, name, 0);
  }
}

}  // namespace

// The old plugin is exchanged with the new one in one step where the volume allows it: the
// plugins folder is never without a plugin, and the old one ends inside staging, where nobody
// else can reach it. Elsewhere it goes aside under a second name for the moment between two
// renames. What is replaced, and what is removed afterwards, is only ever what this run checked,
// matched by device and inode.
std::expected<void, InstallError> swap_into_place(const Settings& settings, const Staging& staging,
                                                  const PluginRoot& root, const SwapMoves& moves) {
  const auto failed = [](std::string text) {
    return std::unexpected(InstallError::swap_failed(std::move(text)));
  };
  // Reached from "/" without a link and opened once: every move and removal below is relative
  // to this folder. The folders on the way are the host's, whoever owns them; a link among them
  // would take the install wherever it leads.
  auto plugins = open_plugins_folder(settings, true);
  if (!plugins) return failed(std::move(plugins.error()));
  const int at = plugins->get();
  const std::filesystem::path target = plugin_dir(settings);
  const std::string name = target.filename().string();
  const std::string aside = name + ".previous";
  const std::filesystem::path aside_path = target.parent_path() / aside;

  // What moves in is the folder that was checked, not whatever has taken its name since.
  if (!still_names(root.parent.get(), root.name, root.folder.get())) {
    return failed(root.path.string() + " was replaced after it was checked");
  }

  // A folder at the aside name is a run's that ended between the moves, or a failed rollback's.
  // With no plugin in place it is the only copy of the last install: it goes back rather than
  // away, so that a failed move below can still roll back to it.
  auto leftover = own_leftover_at(at, aside, aside_path);
  if (!leftover) return failed(std::move(leftover.error()));
  if (*leftover) {
    if (!exists_at(at, name.c_str())) {
      (void)moves.rename(at, aside.c_str(), at, name.c_str());
    } else {
      (void)remove_folder_through(at, aside.c_str(), (*leftover)->get());
    }
  }

  const char* incoming = root.name.c_str();
  const auto remove_staging = [&] {
    (void)remove_tree_at(staging.work.get(), staging.path.filename().c_str());
  };
  auto installed = replaceable_at(at, name, target);
  if (!installed) return failed(std::move(installed.error()));
  if (!*installed) {
    if (moves.rename(root.parent.get(), incoming, at, name.c_str()) != 0) {
      return failed(system_error_text(errno));
    }
    remove_staging();
    return {};
  }
  const Installed& old = **installed;

  if (moves.exchange(root.parent.get(), incoming, at, name.c_str()) == 0) {
    // What came out is what was checked, or it goes back where it stood: staging is removed
    // with all it holds.
    if (identity_at(root.parent.get(), incoming) == old.identity) {
      remove_staging();
      return {};
    }
    (void)moves.exchange(root.parent.get(), incoming, at, name.c_str());
    return failed(not_this_plugins(target));
  }

  // Where the exchange fails, for whatever reason, two renames do the swap, and their failures
  // are reported as such.
  if (moves.rename(at, name.c_str(), at, aside.c_str()) != 0) {
    return failed("moving old aside: " + system_error_text(errno));
  }
  if (moves.rename(root.parent.get(), incoming, at, name.c_str()) != 0) {
    const int error_number = errno;
    const bool back = moves.rename(at, aside.c_str(), at, name.c_str()) == 0;
    const int back_error = errno;
    if (back) {
      log_message(settings, "swap failed, rolled back to the previous install");
    } else {
      log_message(settings, "swap failed, and the previous install is left at " +
                                aside_path.string() + ": " + system_error_text(back_error));
    }
    return failed(system_error_text(error_number));
  }
  // Only what was checked is removed; anything else that reached the aside name meanwhile
  // stays, and the next swap refuses it.
  remove_moved(at, aside.c_str(), old);
  remove_staging();
  return {};
}

}  // namespace vexmo
