#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "manifest.h"

namespace vexmo::release {

// The download host as its updaters see it, for a look at what it serves now.
struct LiveHost {
  std::string host;
  std::string public_keys;                     // base64, comma-separated: the updaters' keys
  std::optional<std::string> trust_roots_pem;  // nothing: the build's own
  std::string option;  // the option that asked for the look, named when there is nothing to see
};

// Reads the manifest the host serves now, with the updater's own HTTPS client and check under
// every key of the list, and refuses `release` unless updaters that installed the served one
// would take it: a newer version, or the served release itself signed again with a later expiry
// (or a first one). Anything else they would take for up to date. `named` introduces the release
// in the message ("--version 1.4.0"). Returns the line that says what the host serves and which
// key signed it.
[[nodiscard]] std::expected<std::string, std::string> check_follows_served(const LiveHost& live,
                                                                           std::string_view named,
                                                                           const Release& release);

}  // namespace vexmo::release
