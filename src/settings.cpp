#include "settings.h"

#include "build_config.h"

namespace vexmo {

Settings production_settings() {
  using std::chrono::seconds;
  const std::filesystem::path resolve_support =
      "/Library/Application Support/Blackmagic Design/DaVinci Resolve";
  const std::filesystem::path resolve_app = "/Applications/DaVinci Resolve.app";
  const std::filesystem::path sample_plugin =
      "Developer/Workflow Integrations/Examples/SamplePlugin/WorkflowIntegration.node";
  return Settings{
      .download_host = std::string(build::download_host),
      .manifest_public_key = std::string(build::manifest_public_key),
      .trust_roots_pem = std::string(build::trust_roots_pem),
      .staging_dir = "/Library/Application Support/Vexmo/Updater/staging",
      .log_file = "/Library/Logs/Vexmo/updater.log",
      .plugins_root = resolve_support / "Workflow Integration Plugins",
      .bridge_module_candidates = {resolve_support / sample_plugin,
                                   resolve_app / "Contents/Resources" / sample_plugin},
      .ps_program = "/bin/ps",
      .plutil_program = "/usr/bin/plutil",
      .host_info_plist = resolve_app / "Contents/Info.plist",
      .connect_timeout = seconds(30),
      .manifest_timeout = seconds(30),
      .payload_timeout = seconds(300),
      .daemon_interval = seconds(21600),
      .probe_timeout = seconds(30),
      .lock_guard_wait = seconds(5),
  };
}

}  // namespace vexmo
