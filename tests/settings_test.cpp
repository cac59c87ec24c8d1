#include "settings.h"

#include <gtest/gtest.h>

#include "cycle.h"
#include "install/install.h"
#include "manifest.h"
#include "plugin.h"

namespace vexmo {
namespace {

TEST(ProductionSettings, PathsAndLimitsAreTheFixedOnes) {
  const Settings s = production_settings();
  EXPECT_EQ(s.staging_dir, "/Library/Application Support/Vexmo/Updater/staging");
  EXPECT_EQ(lock_path(s), "/Library/Application Support/Vexmo/Updater/updater.lock");
  EXPECT_EQ(s.log_file, "/Library/Logs/Vexmo/updater.log");
  EXPECT_EQ(s.plugins_root,
            "/Library/Application Support/Blackmagic Design/DaVinci Resolve/"
            "Workflow Integration Plugins");
  EXPECT_EQ(plugin_dir(s),
            "/Library/Application Support/Blackmagic Design/DaVinci Resolve/"
            "Workflow Integration Plugins/com.vexmo.resolve");
  EXPECT_EQ(s.bridge_module_candidates[0],
            "/Library/Application Support/Blackmagic Design/DaVinci Resolve/Developer/"
            "Workflow Integrations/Examples/SamplePlugin/WorkflowIntegration.node");
  EXPECT_EQ(s.bridge_module_candidates[1],
            "/Applications/DaVinci Resolve.app/Contents/Resources/Developer/"
            "Workflow Integrations/Examples/SamplePlugin/WorkflowIntegration.node");
  EXPECT_EQ(s.ps_program, "/bin/ps");
  EXPECT_EQ(s.plutil_program, "/usr/bin/plutil");
  EXPECT_EQ(s.host_info_plist, "/Applications/DaVinci Resolve.app/Contents/Info.plist");

  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s.manifest_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s.payload_timeout, std::chrono::seconds(300));
  EXPECT_EQ(s.daemon_interval, std::chrono::seconds(21600));
  EXPECT_EQ(s.probe_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s.lock_guard_wait, std::chrono::seconds(5));

  EXPECT_EQ(kManifestCeiling, 10'485'760u);
  EXPECT_EQ(kPayloadCeiling, 268'435'456u);
  EXPECT_EQ(kExpansionCeiling, 536'870'912u);
}

TEST(ProductionSettings, VendorValuesComeFromTheBuild) {
  const Settings s = production_settings();
  EXPECT_FALSE(s.download_host.empty());
  EXPECT_NE(s.trust_roots_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(manifest_url(s), "https://" + s.download_host + "/resolve/manifest.json");
}

}  // namespace
}  // namespace vexmo
