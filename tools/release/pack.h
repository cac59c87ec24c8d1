#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexmo::release {

// Refuses a release version that no client would ever install: one that does not order after
// "0.0.0", the version a client without the plugin compares with.
[[nodiscard]] std::expected<void, std::string> check_version(std::string_view version);

// Builds the payload archive: the plugin folder as "com.vexmo.resolve/", after checking it the
// way the updater will. The same folder always gives the same bytes.
[[nodiscard]] std::expected<void, std::string> pack_plugin(const std::filesystem::path& folder,
                                                           std::string_view version,
                                                           const std::filesystem::path& output);

}  // namespace vexmo::release
