#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manifest.h"

namespace vexmo::release {

// What the vendor states about a release; the digest is computed from the payload.
struct ReleaseRequest {
  std::string version;
  std::string url;
  std::string host;  // the download host of the clients: the URL must be on it
  std::string notes;
  std::string min_resolve_version;
  std::filesystem::path payload;
  std::filesystem::path secret_key;
  bool other_key = false;  // the key need not be one this build's updaters trust
  bool live = false;       // the version must be newer than what the host serves now
  std::optional<std::string> trust_roots_pem;  // for the look at the host; nothing: the build's
  // Option texts, empty when not given: the rollout window in hours (the release is then
  // published now) and the days until the manifest expires.
  std::string rollout_hours;
  std::string expires_in_days;
  UtcTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

// A signed release: the manifest text and what it says.
struct Signed {
  std::string manifest;
  Release release;
  std::uint64_t payload_size = 0;
  std::string key_id;
  std::optional<std::string> served_version;  // with `live`: what the host served
  std::vector<std::string> warnings;          // lines for the vendor that do not fail it
};

// The signed envelope for the release, checked with the updater's own verification before it is
// returned.
[[nodiscard]] std::expected<Signed, std::string> sign_release(const ReleaseRequest& request);

}  // namespace vexmo::release
