#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vexmo {

// Copies a regular file (links followed) over `to`, keeping the source's permission bits and
// replacing an existing file; clones where the volume allows. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> copy_whole_file(const std::filesystem::path& from,
                                                               const std::filesystem::path& to);

}  // namespace vexmo
