#include "support/test_root.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/time_limits.h"

namespace vexmo::test {

TestRoot::TestRoot() {
  // Canonical, since the updater refuses a way to its folders that passes a link (on macOS /tmp
  // and /var are links into /private).
  std::string pattern =
      (std::filesystem::canonical(std::filesystem::temp_directory_path()) / "vexmo-test-XXXXXX")
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const auto resolve_support =
      dir_ / "Library/Application Support/Blackmagic Design/DaVinci Resolve";
  const auto resolve_app = dir_ / "Applications/DaVinci Resolve.app";
  const std::filesystem::path sample =
      "Developer/Workflow Integrations/Examples/SamplePlugin/WorkflowIntegration.node";
  settings = Settings{
      .download_host = "127.0.0.1",
      .manifest_public_key = "",
      .trust_roots_pem = "",
      .staging_dir = dir_ / "Library/Application Support/Vexmo/Updater/staging",
      .log_file = dir_ / "Library/Logs/Vexmo/updater.log",
      .plugins_root = resolve_support / "Workflow Integration Plugins",
      .bridge_module_candidates = {resolve_support / sample,
                                   resolve_app / "Contents/Resources" / sample},
      .ps_program = dir_ / "bin/ps",
      .plutil_program = dir_ / "usr/bin/plutil",
      .host_info_plist = resolve_app / "Contents/Info.plist",
      .connect_timeout = stretched(std::chrono::seconds(5)),
      .manifest_timeout = stretched(std::chrono::seconds(5)),
      .payload_timeout = stretched(std::chrono::seconds(10)),
      .daemon_interval = std::chrono::seconds(1),
      .probe_timeout = stretched(std::chrono::seconds(5)),
      .lock_guard_wait = std::chrono::milliseconds(500),
  };
}

TestRoot::~TestRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace vexmo::test
