#pragma once

#include <cstddef>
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

// The <Version> text of the installed plugin's manifest.xml, trimmed; nothing when unreadable.
[[nodiscard]] std::optional<std::string> installed_version(const Settings& settings);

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
