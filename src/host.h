#pragma once

#include <optional>
#include <string>

#include "settings.h"

namespace vexmo {

// Whether DaVinci Resolve (or a process of the plugin) runs; true when ps cannot be started.
[[nodiscard]] bool resolve_running(const Settings& settings);

// The host's CFBundleShortVersionString, trimmed; nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> resolve_version(const Settings& settings);

}  // namespace vexmo
