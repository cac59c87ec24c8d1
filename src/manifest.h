#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "schedule.h"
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
  // Named by the object form only: when the release was signed, the hours over which it reaches
  // every machine (which needs `published`), and when the manifest stops being trusted.
  std::optional<UtcTime> published = std::nullopt;
  std::optional<int> rollout_hours = std::nullopt;
  std::optional<UtcTime> expires = std::nullopt;
  // The SHA-256 of the plugin folder's listing (see tree_listing.h), 64 lower-case hexadecimal
  // digits; empty when the release names none. Also named by the object form only.
  std::string tree = {};
  bool operator==(const Release&) const = default;
};

// The release's rollout window; nothing for a release that is everyone's at once.
[[nodiscard]] std::optional<Rollout> rollout_of(const Release& release);

// The share of machines, from 0 to 1, whose turn has come at `now`; 1 without a rollout.
[[nodiscard]] double rollout_share(const Release& release, UtcTime now);

// The keys of a comma-separated key list, each as written; the empty text holds none.
[[nodiscard]] std::vector<std::string> split_public_keys(std::string_view keys);

// Checks the signed envelope against the base64 public keys (one, or several separated by
// commas: a signature by any of them is trusted) and returns the release it carries.
[[nodiscard]] std::expected<Release, ManifestError> verify_manifest(std::string_view text,
                                                                    std::string_view public_keys);

// A verified release and the key, as written in the list, whose signature it carries.
struct VerifiedRelease {
  Release release;
  std::string public_key;
};
[[nodiscard]] std::expected<VerifiedRelease, ManifestError> verify_manifest_naming_key(
    std::string_view text, std::string_view public_keys);

// "https://" + download host + "/resolve/manifest.json".
[[nodiscard]] std::string manifest_url(const Settings& settings);

class HttpsSession;

// One GET of the manifest URL, then verify_manifest with the settings' key. With a session, the
// TLS session of this exchange can be resumed by a later one of the same cycle.
[[nodiscard]] std::expected<Release, ManifestError> fetch_manifest(const Settings& settings,
                                                                   HttpsSession* session = nullptr);

// The body of one GET of the manifest URL, unverified.
[[nodiscard]] std::expected<std::string, ManifestError> fetch_manifest_text(
    const Settings& settings, HttpsSession* session = nullptr);

}  // namespace vexmo

namespace vexmo {

// Strict standard base64: the RFC 4648 alphabet, canonical padding, zero unused bits. The error
// names the fault.
[[nodiscard]] std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

}  // namespace vexmo
