#pragma once

#include <expected>
#include <filesystem>
#include <string>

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
};

// The signed envelope for the release, checked with the updater's own verification before it is
// returned.
[[nodiscard]] std::expected<std::string, std::string> sign_release(const ReleaseRequest& request);

// The updater's verification of a manifest file, with the public key given.
[[nodiscard]] std::expected<Release, std::string> verify_release(
    const std::filesystem::path& manifest, const std::string& public_key);

}  // namespace vexmo::release
