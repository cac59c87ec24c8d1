// Runs one installation for the benchmark, in a process of its own so that its peak memory is
// measured apart from the server's. With --stages it runs the stages one by one and prints how
// long each took; --workers and --inflater then set how extraction unpacks (by default as the
// program does).
//
// vexmo-bench-install ROOT HOST CA_FILE URL SHA256 VERSION BRIDGE_MODULE
//                     [--stages [--workers N] [--inflater zlib|isal]]

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/install.h"
#include "text.h"

namespace {

using vexmo::InstallError;

vexmo::Settings bench_settings(const std::filesystem::path& root, std::string host,
                               std::string trust_roots, const std::filesystem::path& bridge) {
  vexmo::Settings settings;
  settings.download_host = std::move(host);
  settings.trust_roots_pem = std::move(trust_roots);
  settings.staging_dir = root / "Vexmo/Updater/staging";
  settings.log_file = root / "Logs/updater.log";
  settings.plugins_root = root / "Workflow Integration Plugins";
  settings.bridge_module_candidates = {bridge, bridge};
  settings.connect_timeout = std::chrono::seconds(30);
  settings.manifest_timeout = std::chrono::seconds(30);
  settings.payload_timeout = std::chrono::seconds(300);
  return settings;
}

// The process's peak resident set so far in KiB (Linux), or 0 where unknown.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The stages in install_release's order, each timed, with the peak memory after it.
std::expected<void, InstallError> install_by_stages(const vexmo::Settings& settings,
                                                    const vexmo::Release& release,
                                                    const vexmo::Unpacking& unpacking) {
  vexmo::Staging staging;
  vexmo::PluginRoot root;
  vexmo::Payload payload;
  const std::vector<std::pair<std::string_view, std::function<std::expected<void, InstallError>()>>>
      stages = {
          {"prepare_staging",
           [&]() -> std::expected<void, InstallError> {
             auto got = vexmo::prepare_staging(settings);
             if (!got) return std::unexpected(got.error());
             staging = std::move(*got);
             return {};
           }},
          {"download_payload",
           [&]() -> std::expected<void, InstallError> {
             auto got = vexmo::download_payload(settings, staging, release.url);
             if (!got) return std::unexpected(got.error());
             payload = std::move(*got);
             return {};
           }},
          {"verify_payload_digest",
           [&]() -> std::expected<void, InstallError> {
             if (auto got = vexmo::verify_payload_digest(settings, payload, release.sha256); !got) {
               return std::unexpected(got.error());
             }
             return {};
           }},
          {"extract_payload",
           [&] { return vexmo::extract_payload(staging, payload.file, unpacking); }},
          {"find_plugin_root",
           [&]() -> std::expected<void, InstallError> {
             auto found = vexmo::find_plugin_root(staging);
             if (!found) return std::unexpected(found.error());
             root = std::move(*found);
             return {};
           }},
          {"validate_plugin_folder",
           [&] { return vexmo::validate_plugin_folder(root.folder, release.version); }},
          {"provision_bridge_module",
           [&] { return vexmo::provision_bridge_module(settings, root.folder); }},
          {"normalise_modes", [&] { return vexmo::normalise_modes(root.folder); }},
          {"swap_into_place", [&] { return vexmo::swap_into_place(settings, staging, root); }},
      };
  for (const auto& [name, stage] : stages) {
    const auto start = std::chrono::steady_clock::now();
    if (auto done = stage(); !done) return done;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%s %.4f %ld\n", std::string(name).c_str(), took.count(), peak_kib());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  bool by_stages = false;
  vexmo::Unpacking unpacking = vexmo::default_unpacking();
  bool usage_ok = argc >= 8;
  for (int i = 8; usage_ok && i < argc; ++i) {
    const std::string_view flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (flag == "--stages") {
      by_stages = true;
    } else if (flag == "--workers" && has_value) {
      unpacking.workers = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (flag == "--inflater" && has_value) {
      const std::string_view name = argv[++i];
      unpacking.inflater = name == "isal" ? vexmo::Inflater::Isal : vexmo::Inflater::Zlib;
      usage_ok = name == "zlib" || (name == "isal" && vexmo::isal_built_in());
    } else {
      usage_ok = false;
    }
  }
  if (!usage_ok || unpacking.workers < 1) {
    std::fprintf(stderr,
                 "usage: vexmo-bench-install ROOT HOST CA_FILE URL SHA256 VERSION BRIDGE_MODULE "
                 "[--stages [--workers N] [--inflater zlib|isal]]\n");
    return 2;
  }
  const auto trust_roots = vexmo::read_text_file(argv[3]);
  if (!trust_roots) {
    std::fprintf(stderr, "%s: %s\n", argv[3], trust_roots.error().c_str());
    return 2;
  }
  const auto settings = bench_settings(argv[1], argv[2], *trust_roots, argv[7]);
  vexmo::Release release;
  release.url = argv[4];
  release.sha256 = argv[5];
  release.version = argv[6];

  const auto installed = by_stages ? install_by_stages(settings, release, unpacking)
                                   : vexmo::install_release(settings, release);
  if (!installed) {
    std::fprintf(stderr, "install failed: %s\n", installed.error().message().c_str());
    return 1;
  }
  return 0;
}
