#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "install/install.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

}  // namespace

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

}  // namespace vexmo
