#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/descriptor.h"
#include "settings.h"

namespace vexmo {

inline constexpr std::string_view kPluginId = "com.vexmo.resolve";
// The host's native module, which every installed plugin holds at its top.
inline constexpr std::string_view kBridgeModuleName = "WorkflowIntegration.node";
// The most of a plugin's manifest.xml that is read, staged or installed: a larger one could not
// be read back once installed.
inline constexpr std::size_t kPluginManifestLimit = 1024 * 1024;

// The installed plugin's folder, whether or not it exists.
[[nodiscard]] std::filesystem::path plugin_dir(const Settings& settings);

// The installed plugin's folder, open, reached from "/" without a link anywhere on the way (as
// the swap reaches it); nothing when it cannot be opened as a folder.
[[nodiscard]] std::optional<Descriptor> open_plugin_dir(const Settings& settings);

// The folder that holds the installed plugin, opened from "/" without a link on the way: every
// look at the plugin and every move in its folder goes through this walk. With
// `create_missing`, missing folders on the way are made; without, nothing is. A link on the way
// is refused naming it (names_a_folder tells such a refusal); a plugins root without a parent
// gives "plugins root has no parent"; other errors are the system's text.
[[nodiscard]] std::expected<Descriptor, std::string> open_plugins_folder(const Settings& settings,
                                                                         bool create_missing);

// The <Version> text of the installed plugin's manifest.xml, trimmed; nothing when unreadable.
[[nodiscard]] std::optional<std::string> installed_version(const Settings& settings);

// What a plugin's manifest.xml holds to declare it is this plugin.
[[nodiscard]] std::string plugin_id_element();

// Whether the open folder is this plugin's: a folder of the running user's whose manifest.xml
// declares the plugin identifier. Nobody else can make such a folder where the plugin goes.
[[nodiscard]] bool is_own_plugin(int folder);
// Whether the open folder's manifest.xml, read as installed_version reads it, declares an
// identifier other than this plugin's: another vendor's plugin. An unreadable one declares none.
[[nodiscard]] bool declares_another_plugin(int folder);

// The host's bridge module, open for reading.
struct BridgeModule {
  std::filesystem::path path;  // the candidate's fixed path
  Descriptor file;
};

// The first bridge module candidate that can be trusted: reached without a symbolic link in any
// component, a regular file with no other name, owned by root (or the running user), not
// writable by group or others and readable by others. Anything else counts as missing.
[[nodiscard]] std::optional<BridgeModule> open_bridge_module(const Settings& settings);
// The same candidate's fixed path.
[[nodiscard]] std::optional<std::filesystem::path> find_bridge_module(const Settings& settings);

}  // namespace vexmo
