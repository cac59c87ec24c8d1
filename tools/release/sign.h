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

// What the vendor states about a release; the digest is computed from the payload. With
// `resign`, the release is the one that manifest carries, signed again with a new expiry, and
// the members from `version` to `payload` and `rollout_hours` are not used.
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
  std::optional<std::string> trust_roots_pem;   // for the look at the host; nothing: the build's
  std::vector<std::string> allowed;             // payload files named like secrets that hold none
  std::optional<std::filesystem::path> resign;  // the manifest whose release is signed again
  // Option texts, nothing when not given: the rollout window in hours (the release is then
  // published now) and the days until the manifest expires.
  std::optional<std::string> rollout_hours;
  std::optional<std::string> expires_in_days;
  bool will_resign =
      false;  // the vendor signs again before the expiry, so the window may outlast it
  UtcTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

// A signed release: the manifest text and what it says.
struct Signed {
  std::string manifest;
  Release release;
  std::optional<std::uint64_t> payload_size;  // nothing when signed again without the payload
  std::string key_id;
  std::optional<std::string> served;  // with `live`: the line saying what the host serves
};

// The signed envelope for the release, checked with the updater's own verification before it is
// returned.
[[nodiscard]] std::expected<Signed, std::string> sign_release(const ReleaseRequest& request);

}  // namespace vexmo::release
