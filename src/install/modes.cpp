#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "install/install.h"
#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

struct ListingCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// The kind of a listed entry, without following a link; DT_UNKNOWN when it cannot be told.
unsigned char kind_of(int folder, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat status {};
  if (::fstatat(folder, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(status.st_mode)) return DT_DIR;
  if (S_ISLNK(status.st_mode)) return DT_LNK;
  return DT_REG;
}

// The folders still to treat, by their path below the root, shared by the threads that treat
// them. A thread takes one, and hands back the folders found in it.
class FolderQueue {
 public:
  explicit FolderQueue(std::string root) { folders_.push_back(std::move(root)); }

  // The next folder; nothing once every folder is treated or a failure ended the walk. While
  // another thread is still treating one, more may come, so this waits for it.
  std::optional<std::string> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !folders_.empty() || busy_ == 0 || failure_ != 0; });
    if (failure_ != 0 || folders_.empty()) return std::nullopt;
    ++busy_;
    std::string next = std::move(folders_.back());
    folders_.pop_back();
    return next;
  }

  void done(std::vector<std::string> found, int error_number) {
    {
      const std::scoped_lock lock(mutex_);
      --busy_;
      try {
        for (std::string& folder : found) folders_.push_back(std::move(folder));
      } catch (const std::bad_alloc&) {
        // A folder that cannot be queued is one left untreated: the walk fails.
        if (error_number == 0) error_number = ENOMEM;
      }
      if (failure_ == 0) failure_ = error_number;
    }
    changed_.notify_all();
  }

  [[nodiscard]] int failure() {
    const std::scoped_lock lock(mutex_);
    return failure_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> folders_;
  unsigned busy_ = 0;
  int failure_ = 0;  // the first error number
};

// Sets the folder's mode and its files', and adds its folders to `found`; 0 or an error number.
// The folder is opened from the root with no link in any component, so only folders of this
// tree are ever changed, and one descriptor is held at a time however deep the tree.
int treat_folder(int root, const std::string& folder_path, std::vector<std::string>& found) {
  Descriptor folder =
      open_without_links(root, folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!folder.is_open() || ::fchmod(folder.get(), kFolderMode) != 0) return errno;
  const std::unique_ptr<DIR, ListingCloser> listing(::fdopendir(folder.get()));
  if (!listing) return errno;
  const int at = folder.release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    switch (kind_of(at, *entry)) {
      case DT_DIR:
        found.push_back(folder_path + "/" + entry->d_name);
        break;
      case DT_LNK:
        break;  // planted, since extraction makes none: neither followed nor changed
      default:
        if (set_mode_at(at, entry->d_name, kFileMode) != 0) return errno;
    }
  }
}

void treat_folders(int root, FolderQueue& queue) {
  while (const auto folder_path = queue.take()) {
    std::vector<std::string> found;
    int error_number = 0;
    try {
      error_number = treat_folder(root, *folder_path, found);
    } catch (const std::bad_alloc&) {
      error_number = ENOMEM;
    }
    queue.done(std::move(found), error_number);
  }
}

}  // namespace

// A change of mode is a system call per file; the tree's folders are shared out between two
// threads, which halved this stage for the benchmark's 2,000 files.
std::expected<void, InstallError> normalise_modes(const Descriptor& root) {
  FolderQueue queue(".");
  std::thread helper;
  try {
    helper = std::thread(treat_folders, root.get(), std::ref(queue));
  } catch (const std::system_error&) {
    // One thread treats them all.
  }
  treat_folders(root.get(), queue);
  if (helper.joinable()) helper.join();
  if (const int error_number = queue.failure(); error_number != 0) {
    return std::unexpected(
        InstallError::unpack_failed("normalising modes: " + system_error_text(error_number)));
  }
  return {};
}

}  // namespace vexmo
