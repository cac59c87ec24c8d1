#include <fcntl.h>

#include <cerrno>

#include "install/install.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "plugin.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr std::string_view kBridgeModuleName = "WorkflowIntegration.node";

}  // namespace

std::expected<void, InstallError> provision_bridge_module(const Settings& settings,
                                                          const std::filesystem::path& root) {
  const auto source = find_bridge_module(settings);
  if (!source) return std::unexpected(InstallError::bridge_module_missing());
  const auto failed = [](const std::string& error) {
    return std::unexpected(
        InstallError::unpack_failed("copying WorkflowIntegration.node: " + error));
  };
  // The host's module may be a link, followed here; it is read only through the descriptor that
  // was checked to be a regular file.
  const auto module = open_regular_file(*source);
  if (!module) return failed(module.error());
  const Descriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) return failed(system_error_text(errno));
  if (auto copied = copy_file_into(module->get(), folder.get(), std::string(kBridgeModuleName));
      !copied) {
    return failed(copied.error());
  }
  return {};
}

}  // namespace vexmo
