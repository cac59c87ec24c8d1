#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings.h"

namespace vexmo {

inline constexpr std::string_view kPluginId = "com.vexmo.resolve";

// The installed plugin's folder, whether or not it exists.
[[nodiscard]] std::filesystem::path plugin_dir(const Settings& settings);

// The <Version> text of the installed plugin's manifest.xml, trimmed; nothing when unreadable.
[[nodiscard]] std::optional<std::string> installed_version(const Settings& settings);

// The first bridge module candidate that is a regular file, as its fixed path.
[[nodiscard]] std::optional<std::filesystem::path> find_bridge_module(const Settings& settings);

}  // namespace vexmo
