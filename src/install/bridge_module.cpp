#include "install/install.h"
#include "log.h"
#include "platform/files.h"
#include "plugin.h"
#include "text.h"

namespace vexmo {

std::expected<void, InstallError> provision_bridge_module(const Settings& settings,
                                                          const Descriptor& root) {
  // Read only through the descriptor that was checked, never by its path again.
  const auto module = open_bridge_module(settings);
  if (!module) return std::unexpected(InstallError::bridge_module_missing());
  const auto copied =
      copy_file_into(module->file.get(), root.get(), std::string(kBridgeModuleName));
  if (!copied) {
    return std::unexpected(
        InstallError::unpack_failed("copying WorkflowIntegration.node: " + copied.error()));
  }
  // The system keeps some attributes of its own (com.apple.provenance since macOS 13); they
  // change neither the content nor who may write it, so the copy stays, and the log says so.
  for (const KeptAttribute& kept : *copied) {
    log_message(settings, kept_attribute_message(kBridgeModuleName, kept.name,
                                                 system_error_text(kept.error_number)));
  }
  return {};
}

}  // namespace vexmo
