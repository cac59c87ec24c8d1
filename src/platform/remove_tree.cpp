#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

std::unexpected<std::string> system_failure(int error_number) {
  return std::unexpected(system_error_text(error_number));
}

// Folders whose listings a tree removal keeps open at once; deeper ones are reopened through
// their child's "..", so an archive's depth cannot run the process out of descriptors.
constexpr std::size_t kOpenListings = 32;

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
std::expected<void, std::string> empty_folder(int fd, const ListingReader& read_entry) {
  FolderStack stack;
  if (auto pushed = stack.push(fd, {}); !pushed) return pushed;
  while (!stack.empty()) {
    Folder& folder = stack.top();
    errno = 0;
    const dirent* entry = read_entry(folder.listing);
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

dirent* read_listing(DIR* listing) {
  return ::readdir(listing);
}

}  // namespace

std::expected<void, std::string> remove_tree_at(int at, const char* name) {
  return remove_tree_at(at, name, read_listing);
}

std::expected<void, std::string> remove_tree_at(int at, const char* name,
                                                const ListingReader& read_entry) {
  struct stat status {};
  if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return system_failure(errno);
  if (S_ISLNK(status.st_mode)) {
    if (::unlinkat(at, name, 0) != 0) return system_failure(errno);
    return {};
  }
  if (!S_ISDIR(status.st_mode)) return system_failure(ENOTDIR);
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system_failure(errno);
  if (auto emptied = empty_folder(fd, read_entry); !emptied) return emptied;
  if (::unlinkat(at, name, AT_REMOVEDIR) != 0) return system_failure(errno);
  return {};
}

std::expected<void, std::string> remove_folder_through(int at, const char* name, int folder) {
  struct stat opened {
  }, named{};
  const auto still_named = [&] {
    return ::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
  };
  if (::fstat(folder, &opened) != 0) return system_failure(errno);
  if (!still_named()) return std::unexpected("folder moved before removal");
  // A descriptor of its own: the listing's position is not shared with the caller's.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_failure(errno);
  if (auto emptied = empty_folder(fd, read_listing); !emptied) return emptied;
  if (!still_named()) return std::unexpected("folder moved during removal");
  if (::unlinkat(at, name, AT_REMOVEDIR) != 0) return system_failure(errno);
  return {};
}

std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
  return remove_tree_at(AT_FDCWD, path.c_str());
}

}  // namespace vexmo
