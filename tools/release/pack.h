#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vexmo::release {

// What went into a payload archive.
struct Packed {
  std::uint64_t files = 0;
  std::uint64_t size = 0;  // of the archive
  std::string sha256;      // of the archive
};

// What the vendor says beyond the folder and the version.
struct PackOptions {
  std::vector<std::string> allowed;  // files named like secrets that hold none (--allow)
  bool force = false;                // an existing output may be replaced (--force)
};

// Builds the payload archive: the plugin folder as "com.vexmo.resolve/", after checking it the
// way the updater will. Refuses what is not part of a plugin: version-control folders, Finder's
// files, secret keys and files named like secrets, payload archives (the output among them), and
// an existing output unless forced. The same folder always gives the same bytes.
[[nodiscard]] std::expected<Packed, std::string> pack_plugin(const std::filesystem::path& folder,
                                                             std::string_view version,
                                                             const std::filesystem::path& output,
                                                             const PackOptions& options);

}  // namespace vexmo::release
