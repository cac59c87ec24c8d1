#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "errors.h"
#include "settings.h"

namespace vexmo {

// The largest manifest body the fetch accepts.
inline constexpr std::size_t kManifestCeiling = 10'485'760;

// A release description whose signature has been verified.
struct Release {
  std::string version;
  std::string url;
  std::string sha256;
  std::string notes;
  std::string min_resolve_version;
  bool operator==(const Release&) const = default;
};

// Checks the signed envelope against the base64 public key and returns the release it carries.
[[nodiscard]] std::expected<Release, ManifestError> verify_manifest(
    std::string_view text, std::string_view public_key_base64);

// "https://" + download host + "/resolve/manifest.json".
[[nodiscard]] std::string manifest_url(const Settings& settings);

class HttpsSession;

// One GET of the manifest URL, then verify_manifest with the settings' key. With a session, the
// TLS session of this exchange can be resumed by a later one of the same cycle.
[[nodiscard]] std::expected<Release, ManifestError> fetch_manifest(const Settings& settings,
                                                                   HttpsSession* session = nullptr);

}  // namespace vexmo

namespace vexmo {

// Strict standard base64: the RFC 4648 alphabet, canonical padding, zero unused bits. The error
// names the fault.
[[nodiscard]] std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

}  // namespace vexmo
