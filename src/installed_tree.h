#pragma once

#include <string_view>

#include "settings.h"

namespace vexmo {

// How the installed plugin compares with a release of its own version.
enum class InstalledTree {
  Matches,
  FilesDiffer,          // its listing is not the release's, or a mode is not 0755/0644
  BridgeModuleDiffers,  // only its WorkflowIntegration.node is not the host's current one
};

// Compares the installed plugin folder with `tree`, the SHA-256 of the release's listing, and
// its WorkflowIntegration.node with the host's (skipped when the host has none). A folder that
// cannot be read within the limits, or holds anything but folders and regular files, differs.
[[nodiscard]] InstalledTree check_installed_tree(const Settings& settings, std::string_view tree);

}  // namespace vexmo
