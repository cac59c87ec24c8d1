#include "plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

#include "platform/files.h"
#include "text.h"

namespace vexmo {

std::filesystem::path plugin_dir(const Settings& settings) {
  return settings.plugins_root / kPluginId;
}

std::optional<Descriptor> open_plugin_dir(const Settings& settings) {
  const auto plugins = open_plugins_folder(settings, false);
  if (!plugins) return std::nullopt;
  Descriptor plugin(::openat(plugins->get(), std::string(kPluginId).c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!plugin.is_open()) return std::nullopt;
  return plugin;
}

namespace {

// A plugin manifest is a few kilobytes; a larger file (a sparse terabyte) counts as unreadable
// instead of exhausting memory.

// The plugin folder may hold anything by the time it is read (a FIFO, a device): the manifest is
// read only through a descriptor checked to be a regular file.
std::optional<std::string> read_manifest(int plugin) {
  const auto file = open_regular_file_at(plugin, "manifest.xml");
  if (!file) return std::nullopt;
  auto text = read_text(file->get(), kPluginManifestLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Reached as the swap reaches the folder, so that the version compared is the one the swap
// replaces; the walk makes nothing, so a host without Resolve is left as it is.
std::optional<std::string> read_installed_manifest(const Settings& settings) {
  const auto plugin = open_plugin_dir(settings);
  if (!plugin) return std::nullopt;
  return read_manifest(plugin->get());
}

// A module that someone else could have written or linked to (a hard link to a root-only file
// would be copied into the plugin and published) is no module of the host's. Nor is one that
// others may not read: the copy is published readable by all, so a root-only file renamed into a
// candidate's place would be handed out.
bool is_trusted_module(int file) {
  struct stat status {};
  return ::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
         (status.st_uid == 0 || status.st_uid == ::geteuid()) &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (status.st_mode & S_IROTH) != 0;
}

}  // namespace

std::expected<Descriptor, std::string> open_plugins_folder(const Settings& settings,
                                                           bool create_missing) {
  const std::filesystem::path target = plugin_dir(settings);
  if (!target.has_parent_path()) return std::unexpected("plugins root has no parent");
  return open_folder_without_links(target.parent_path(), create_missing);
}

bool is_own_plugin(int folder) {
  struct stat status {};
  if (::fstat(folder, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    return false;
  }
  const auto text = read_manifest(folder);
  return text && text->contains(plugin_id_element());
}

bool declares_another_plugin(int folder) {
  const auto text = read_manifest(folder);
  return text && text->contains("<Id>") && !text->contains(plugin_id_element());
}

std::string plugin_id_element() {
  return "<Id>" + std::string(kPluginId) + "</Id>";
}

std::optional<std::string> installed_version(const Settings& settings) {
  constexpr std::string_view kOpen = "<Version>";
  constexpr std::string_view kClose = "</Version>";
  const auto text = read_installed_manifest(settings);
  if (!text) return std::nullopt;
  const std::size_t open = text->find(kOpen);
  if (open == std::string::npos) return std::nullopt;
  const std::size_t begin = open + kOpen.size();
  const std::size_t close = text->find(kClose, begin);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view version =
      trim_whitespace(std::string_view(*text).substr(begin, close - begin));
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

std::optional<BridgeModule> open_bridge_module(const Settings& settings) {
  for (const auto& candidate : settings.bridge_module_candidates) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    Descriptor file = open_without_links(AT_FDCWD, candidate.c_str(),
                                         O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.is_open() && is_trusted_module(file.get())) {
      return BridgeModule{.path = candidate, .file = std::move(file)};
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_bridge_module(const Settings& settings) {
  auto module = open_bridge_module(settings);
  if (!module) return std::nullopt;
  return std::move(module->path);
}

}  // namespace vexmo
