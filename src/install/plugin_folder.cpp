#include <sys/stat.h>

#include "install/install.h"
#include "plugin.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr std::string_view kManifestName = "manifest.xml";
constexpr std::string_view kEntryScriptName = "main.js";

bool is_file_following_links(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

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

}  // namespace vexmo
