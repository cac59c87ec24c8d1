#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexmo::release {

// What went into a payload archive.
struct Packed {
  std::uint64_t files = 0;
  std::uint64_t size = 0;  // of the archive
  std::string sha256;      // of the archive
};

// Builds the payload archive: the plugin folder as "com.vexmo.resolve/", after checking it the
// way the updater will. Refuses what is not part of a plugin: version-control folders, Finder's
// files, secret keys, payload archives (the output among them). The same folder always gives
// the same bytes.
[[nodiscard]] std::expected<Packed, std::string> pack_plugin(const std::filesystem::path& folder,
                                                             std::string_view version,
                                                             const std::filesystem::path& output);

}  // namespace vexmo::release
