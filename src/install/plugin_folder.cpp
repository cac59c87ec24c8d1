#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "install/install.h"
#include "platform/files.h"
#include "plugin.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr std::string_view kManifestName = "manifest.xml";
constexpr std::string_view kEntryScriptName = "main.js";
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether `name` in the open folder is a regular file; a link there counts as absent.
bool is_file_at(int folder, std::string_view name) {
  struct stat status {};
  return ::fstatat(folder, name.data(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode);
}

// The folder `name` in `parent` as the plugin root, when it holds a manifest.
std::expected<PluginRoot, InstallError> root_at(Descriptor parent, const std::string& name,
                                                std::filesystem::path path) {
  Descriptor folder(::openat(parent.get(), name.c_str(), kFolderFlags));
  if (!folder.is_open() || !is_file_at(folder.get(), kManifestName)) {
    return std::unexpected(
        InstallError::not_a_plugin_folder("no manifest.xml at the expected depth"));
  }
  return PluginRoot{.folder = std::move(folder),
                    .parent = std::move(parent),
                    .name = name,
                    .path = std::move(path)};
}

}  // namespace

std::expected<PluginRoot, InstallError> find_plugin_root(const Staging& staging) {
  const std::string unpacked(kUnpackedName);
  auto top = root_at(Descriptor(::dup(staging.folder.get())), unpacked, staging.path / unpacked);
  if (top) return top;
  const Descriptor folder(::openat(staging.folder.get(), unpacked.c_str(), kFolderFlags));
  if (!folder.is_open()) return top;
  return root_at(Descriptor(::dup(folder.get())), std::string(kPluginId),
                 staging.path / unpacked / kPluginId);
}

std::expected<void, InstallError> validate_plugin_folder(const Descriptor& root,
                                                         std::string_view version) {
  const auto unreadable = [](const std::string& error) {
    return std::unexpected(InstallError::not_a_plugin_folder("unreadable manifest.xml: " + error));
  };
  const auto manifest = open_regular_file_at(root.get(), kManifestName.data());
  if (!manifest) return unreadable(manifest.error());
  const auto text = read_text(manifest->get(), kPluginManifestLimit);
  if (!text) return unreadable(text.error());
  const std::string id_element = plugin_id_element();
  if (!text->contains(id_element)) {
    return std::unexpected(
        InstallError::not_a_plugin_folder("manifest.xml does not declare " + id_element));
  }
  const std::string version_element = "<Version>" + std::string(version) + "</Version>";
  if (!text->contains(version_element)) {
    return std::unexpected(InstallError::not_a_plugin_folder(
        "manifest.xml version disagrees with the release manifest (" + std::string(version) + ")"));
  }
  if (!is_file_at(root.get(), kEntryScriptName)) {
    return std::unexpected(InstallError::not_a_plugin_folder("no main.js"));
  }
  return {};
}

}  // namespace vexmo
