#include "installed_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "install/install.h"
#include "platform/files.h"
#include "plugin.h"
#include "tree_listing.h"

namespace vexmo {
namespace {

constexpr std::size_t kCompareBytes = 262'144;

// Fills `buffer` from the file's current position; the count read, short only at its end.
ssize_t read_full(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Whether the two open files hold the same bytes, read to the end of each.
bool same_content(int a, int b) {
  const auto first = std::make_unique<char[]>(kCompareBytes);
  const auto second = std::make_unique<char[]>(kCompareBytes);
  for (;;) {
    const ssize_t got_a = read_full(a, first.get(), kCompareBytes);
    const ssize_t got_b = read_full(b, second.get(), kCompareBytes);
    if (got_a < 0 || got_b < 0 || got_a != got_b) return false;
    if (got_a == 0) return true;
    if (std::memcmp(first.get(), second.get(), static_cast<std::size_t>(got_a)) != 0) return false;
  }
}

// The installed module is what an installation makes of the host's: the same bytes, 0644.
bool bridge_module_matches(const Settings& settings, int plugin) {
  const auto host = open_bridge_module(settings);
  if (!host) return true;
  const auto installed = open_regular_file_at(plugin, std::string(kBridgeModuleName).c_str());
  if (!installed) return false;
  struct stat mine {};
  struct stat theirs {};
  if (::fstat(installed->get(), &mine) != 0 || ::fstat(host->file.get(), &theirs) != 0) {
    return false;
  }
  // A module no installation could have written is not read.
  if ((mine.st_mode & 07777) != 0644 || mine.st_size != theirs.st_size ||
      static_cast<std::uint64_t>(mine.st_size) > kExpansionCeiling) {
    return false;
  }
  return same_content(installed->get(), host->file.get());
}

}  // namespace

InstalledTree check_installed_tree(const Settings& settings, std::string_view tree) {
  const auto plugin = open_plugin_dir(settings);
  if (!plugin) return InstalledTree::FilesDiffer;
  const auto reading = read_tree(plugin->get());
  if (!reading || !reading->uniform_modes) return InstalledTree::FilesDiffer;
  const auto digest = listing_digest(format_listing(reading->entries));
  if (!digest || *digest != tree) return InstalledTree::FilesDiffer;
  if (!bridge_module_matches(settings, plugin->get())) return InstalledTree::BridgeModuleDiffers;
  return InstalledTree::Matches;
}

}  // namespace vexmo
