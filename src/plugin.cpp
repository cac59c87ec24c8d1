#include "plugin.h"

namespace vexmo {

std::filesystem::path plugin_dir(const Settings& settings) {
  return settings.plugins_root / kPluginId;
}

}  // namespace vexmo
