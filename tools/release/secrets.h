#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vexmo::release {

// What secret key the file holds, for a message ("is a vexmo-release secret key", "holds a PEM
// private key"), or nothing. A vexmo-release key is found wherever it stands, whatever the
// whitespace and line ends around it; a PEM private key of any algorithm by its BEGIN line. A
// file that cannot be read holds nothing found here (packing it fails on its own).
[[nodiscard]] std::optional<std::string_view> secret_key_in(const std::filesystem::path& path);

}  // namespace vexmo::release
