#include "install/install.h"
#include "platform/files.h"
#include "plugin.h"

namespace vexmo {
namespace {

constexpr std::string_view kBridgeModuleName = "WorkflowIntegration.node";

}  // namespace

std::expected<void, InstallError> provision_bridge_module(const Settings& settings,
                                                          const Descriptor& root) {
  // Read only through the descriptor that was checked, never by its path again.
  const auto module = open_bridge_module(settings);
  if (!module) return std::unexpected(InstallError::bridge_module_missing());
  if (auto copied = copy_file_into(module->file.get(), root.get(), std::string(kBridgeModuleName));
      !copied) {
    return std::unexpected(
        InstallError::unpack_failed("copying WorkflowIntegration.node: " + copied.error()));
  }
  return {};
}

}  // namespace vexmo
