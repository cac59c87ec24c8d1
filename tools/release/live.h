#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vexmo::release {

// The download host as its updaters see it, for a look at what it serves now.
struct LiveHost {
  std::string host;
  std::string public_key;                      // base64; what the served manifest is checked with
  std::optional<std::string> trust_roots_pem;  // nothing: the build's own
  std::string option;  // the option that asked for the look, named when there is nothing to see
};

// Reads the manifest the host serves now, with the updater's own HTTPS client and check, and
// refuses `version` unless it is newer: an updater that installed the served release would take
// anything else for up to date. `named` introduces the version in the message ("--version
// 1.4.0"). Returns the served version.
[[nodiscard]] std::expected<std::string, std::string> check_newer_than_served(
    const LiveHost& live, std::string_view named, std::string_view version);

}  // namespace vexmo::release
