#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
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

}  // namespace

std::expected<void, InstallError> normalise_modes(const Descriptor& root) {
  const auto failure = [](int error_number) {
    return std::unexpected(
        InstallError::unpack_failed("normalising modes: " + system_error_text(error_number)));
  };
  // Folders still to treat, by their path below the root. Each is opened from the root with no
  // link in any component, so only folders of this tree are ever changed, and the descriptors
  // held stay one at a time however deep the tree.
  std::vector<std::string> work{"."};
  while (!work.empty()) {
    const std::string folder_path = std::move(work.back());
    work.pop_back();
    Descriptor folder =
        open_without_links(root.get(), folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder.is_open() || ::fchmod(folder.get(), kFolderMode) != 0) return failure(errno);
    const std::unique_ptr<DIR, ListingCloser> listing(::fdopendir(folder.get()));
    if (!listing) return failure(errno);
    const int at = folder.release();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) return failure(errno);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      switch (kind_of(at, *entry)) {
        case DT_DIR:
          work.push_back(folder_path + "/" + entry->d_name);
          break;
        case DT_LNK:
          break;  // planted, since extraction makes none: neither followed nor changed
        default:
          if (set_mode_at(at, entry->d_name, kFileMode) != 0) return failure(errno);
      }
    }
  }
  return {};
}

}  // namespace vexmo
