#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vexmo::bench {

struct PayloadFacts {
  std::uint64_t files = 0;
  std::uint64_t unpacked_bytes = 0;
  std::uint64_t archive_bytes = 0;
};

// Writes the benchmark's plugin folder below `tree` (a folder com.vexmo.resolve with
// manifest.xml for `version`, main.js and about 2,000 files, two thirds text-like, one third
// random) and packs it into `archive`. The same arguments give the same bytes every time.
PayloadFacts write_payload(const std::filesystem::path& tree, const std::filesystem::path& archive,
                           const std::string& version);

}  // namespace vexmo::bench
