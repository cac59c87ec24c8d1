#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace vexmo {

// Everything the program takes as fixed: paths, the vendor's host and key, the trust roots, the
// programs it probes and the time limits. Production values come from production_settings();
// tests build their own under a temporary folder.
struct Settings {
  // The vendor's side.
  std::string download_host;        // forms MANIFEST_URL and PAYLOAD_URL_PREFIX
  std::string manifest_public_key;  // 44 characters of base64 each, separated by commas, or empty:
                                    // no manifest is trusted
  std::string trust_roots_pem;      // the only roots a server certificate may chain to

  // This program's own files.
  std::filesystem::path staging_dir;  // the cycle lock lives in its parent
  std::filesystem::path log_file;     // rotated to log_file + ".1"

  // The host's installation.
  std::filesystem::path plugins_root;
  std::array<std::filesystem::path, 2> bridge_module_candidates;
  std::filesystem::path ps_program;
  std::filesystem::path plutil_program;
  std::filesystem::path host_info_plist;

  // Time limits.
  std::chrono::milliseconds connect_timeout{};
  std::chrono::milliseconds manifest_timeout{};
  std::chrono::milliseconds payload_timeout{};
  std::chrono::milliseconds daemon_interval{};
  std::chrono::milliseconds probe_timeout{};    // each run of ps or plutil
  std::chrono::milliseconds lock_guard_wait{};  // for the cycle lock's folder guard

  // This machine as a release's rollout sees it. Empty: the system's own identifier
  // (/etc/machine-id on Linux, gethostuuid on macOS); a file here is read instead, by tests.
  std::filesystem::path machine_id_file{};
  // The time of day, which the rollout and the manifest's expiry are judged against.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

[[nodiscard]] Settings production_settings();

}  // namespace vexmo
