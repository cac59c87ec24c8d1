#include "install/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "log.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "plugin.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr std::string_view kManifestName = "manifest.xml";
constexpr std::string_view kEntryScriptName = "main.js";
constexpr std::string_view kBridgeModuleName = "WorkflowIntegration.node";
constexpr mode_t kStagingMode = 0700;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// Folders whose listings a tree removal keeps open at once; deeper ones are reopened through
// their child's "..", so an archive's depth cannot run the process out of descriptors.
constexpr std::size_t kOpenListings = 32;

std::unexpected<std::string> system_failure(int error_number) {
  return std::unexpected(system_error_text(error_number));
}

bool is_file_following_links(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// One folder on the way down a tree removal. `listing` is null while the folder's descriptor
// is closed to stay within kOpenListings.
struct Folder {
  DIR* listing;
  std::string name;  // in its parent
  dev_t device;
  ino_t inode;
  bool changed = false;  // entries were removed since the listing began
};

class FolderStack {
 public:
  FolderStack() = default;
  FolderStack(const FolderStack&) = delete;
  FolderStack& operator=(const FolderStack&) = delete;
  ~FolderStack() {
    for (const Folder& folder : folders_) {
      if (folder.listing != nullptr) ::closedir(folder.listing);
    }
  }

  [[nodiscard]] bool empty() const { return folders_.empty(); }
  [[nodiscard]] std::size_t size() const { return folders_.size(); }
  [[nodiscard]] Folder& top() { return folders_.back(); }
  [[nodiscard]] Folder& parent_of_top() { return folders_[folders_.size() - 2]; }

  // Takes over `fd`, an open folder.
  std::expected<void, std::string> push(int fd, std::string name) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      const int error_number = errno;
      ::close(fd);
      return system_failure(error_number);
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      const int error_number = errno;
      ::close(fd);
      return system_failure(error_number);
    }
    if (folders_.size() >= kOpenListings) {
      Folder& oldest = folders_[folders_.size() - kOpenListings];
      if (oldest.listing != nullptr) ::closedir(std::exchange(oldest.listing, nullptr));
    }
    folders_.push_back({listing, std::move(name), status.st_dev, status.st_ino});
    return {};
  }

  void pop() {
    ::closedir(folders_.back().listing);
    folders_.pop_back();
  }

  // Reopens the parent of the top folder through "..", making sure it is still the folder that
  // was left on the way down.
  std::expected<void, std::string> reopen_parent() {
    Folder& parent = parent_of_top();
    const int fd = ::openat(::dirfd(top().listing), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return system_failure(errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_dev != parent.device ||
        status.st_ino != parent.inode) {
      ::close(fd);
      return std::unexpected("folder moved during removal");
    }
    parent.listing = ::fdopendir(fd);
    if (parent.listing == nullptr) {
      const int error_number = errno;
      ::close(fd);
      return system_failure(error_number);
    }
    return {};
  }

 private:
  std::vector<Folder> folders_;
};

// Removes everything inside the open folder `fd` (taken over), depth first, following nothing.
std::expected<void, std::string> empty_folder(int fd) {
  FolderStack stack;
  if (auto pushed = stack.push(fd, {}); !pushed) return pushed;
  while (!stack.empty()) {
    Folder& folder = stack.top();
    errno = 0;
    const dirent* entry = ::readdir(folder.listing);
    if (entry == nullptr) {
      if (errno != 0) return system_failure(errno);
      // A listing may skip entries while its folder shrinks; look again until a pass is clean.
      if (folder.changed) {
        folder.changed = false;
        ::rewinddir(folder.listing);
        continue;
      }
      if (stack.size() == 1) break;
      if (stack.parent_of_top().listing == nullptr) {
        if (auto reopened = stack.reopen_parent(); !reopened) return reopened;
      }
      const std::string name = folder.name;
      stack.pop();
      Folder& parent = stack.top();
      if (::unlinkat(::dirfd(parent.listing), name.c_str(), AT_REMOVEDIR) != 0) {
        return system_failure(errno);
      }
      parent.changed = true;
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int at = ::dirfd(folder.listing);
    struct stat status {};
    if (::fstatat(at, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return system_failure(errno);
    }
    if (S_ISDIR(status.st_mode)) {
      const int child =
          ::openat(at, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return system_failure(errno);
      if (auto pushed = stack.push(child, std::string(name)); !pushed) return pushed;
      continue;
    }
    if (::unlinkat(at, entry->d_name, 0) != 0) return system_failure(errno);
    folder.changed = true;
  }
  return {};
}

std::expected<void, std::string> create_folders(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(system_error_text(error.value()));
  return {};
}

// The tree removal of `name` in the folder `at` (AT_FDCWD for a path).
std::expected<void, std::string> remove_tree_at(int at, const char* name) {
  struct stat status {};
  if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return system_failure(errno);
  if (S_ISLNK(status.st_mode)) {
    if (::unlinkat(at, name, 0) != 0) return system_failure(errno);
    return {};
  }
  if (!S_ISDIR(status.st_mode)) return system_failure(ENOTDIR);
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system_failure(errno);
  if (auto emptied = empty_folder(fd); !emptied) return emptied;
  if (::unlinkat(at, name, AT_REMOVEDIR) != 0) return system_failure(errno);
  return {};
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

std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
  return remove_tree_at(AT_FDCWD, path.c_str());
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

std::expected<std::filesystem::path, InstallError> find_plugin_root(const Settings& settings) {
  const std::filesystem::path unpacked = unpacked_dir(settings);
  if (is_file_following_links(unpacked / kManifestName)) return unpacked;
  const std::filesystem::path nested = unpacked / kPluginId;
  if (is_file_following_links(nested / kManifestName)) return nested;
  return std::unexpected(
      InstallError::not_a_plugin_folder("no manifest.xml at the expected depth"));
}

std::expected<void, InstallError> validate_plugin_folder(const std::filesystem::path& root,
                                                         std::string_view version) {
  const auto text = read_text_file(root / kManifestName);
  if (!text) {
    return std::unexpected(
        InstallError::not_a_plugin_folder("unreadable manifest.xml: " + text.error()));
  }
  const std::string id_element = "<Id>" + std::string(kPluginId) + "</Id>";
  if (!text->contains(id_element)) {
    return std::unexpected(
        InstallError::not_a_plugin_folder("manifest.xml does not declare " + id_element));
  }
  const std::string version_element = "<Version>" + std::string(version) + "</Version>";
  if (!text->contains(version_element)) {
    return std::unexpected(InstallError::not_a_plugin_folder(
        "manifest.xml version disagrees with the release manifest (" + std::string(version) + ")"));
  }
  if (!is_file_following_links(root / kEntryScriptName)) {
    return std::unexpected(InstallError::not_a_plugin_folder("no main.js"));
  }
  return {};
}

std::expected<void, InstallError> provision_bridge_module(const Settings& settings,
                                                          const std::filesystem::path& root) {
  const auto source = find_bridge_module(settings);
  if (!source) return std::unexpected(InstallError::bridge_module_missing());
  const auto failed = [](const std::string& error) {
    return std::unexpected(
        InstallError::unpack_failed("copying WorkflowIntegration.node: " + error));
  };
  // The host's module may be a link, followed here; it is read only through the descriptor that
  // was checked to be a regular file.
  const auto module = open_regular_file(*source);
  if (!module) return failed(module.error());
  const Descriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) return failed(system_error_text(errno));
  if (auto copied = copy_file_into(module->get(), folder.get(), std::string(kBridgeModuleName));
      !copied) {
    return failed(copied.error());
  }
  return {};
}

std::expected<void, InstallError> normalise_modes(const std::filesystem::path& root) {
  const auto failure = [](int error_number) {
    return std::unexpected(
        InstallError::unpack_failed("normalising modes: " + system_error_text(error_number)));
  };
  std::vector<std::filesystem::path> work{root};
  while (!work.empty()) {
    const std::filesystem::path folder = std::move(work.back());
    work.pop_back();
    if (::chmod(folder.c_str(), kFolderMode) != 0) return failure(errno);
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return failure(errno);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        const int error_number = errno;
        ::closedir(listing);
        if (error_number != 0) return failure(error_number);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::filesystem::path path = folder / name;
      struct stat status {};
      if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        work.push_back(std::move(path));
      } else if (::chmod(path.c_str(), kFileMode) != 0) {
        const int error_number = errno;
        ::closedir(listing);
        return failure(error_number);
      }
    }
  }
  return {};
}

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

std::expected<void, InstallError> install_release(const Settings& settings,
                                                  const Release& release,
                                                  const std::function<bool()>& hold_swap) {
  if (auto prepared = prepare_staging(settings); !prepared) return prepared;
  // The payload stays open from download to extraction: what is unpacked is what was digested.
  const auto payload = download_payload(settings, release.url);
  if (!payload) return std::unexpected(payload.error());
  if (auto verified = verify_payload_digest(settings, *payload, release.sha256); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto extracted = extract_payload(settings, payload->file); !extracted) return extracted;
  const auto root = find_plugin_root(settings);
  if (!root) return std::unexpected(root.error());
  if (auto valid = validate_plugin_folder(*root, release.version); !valid) return valid;
  if (auto provisioned = provision_bridge_module(settings, *root); !provisioned) {
    return provisioned;
  }
  if (auto normalised = normalise_modes(*root); !normalised) return normalised;
  if (hold_swap && hold_swap()) return {};
  return swap_into_place(settings, *root);
}

}  // namespace vexmo
