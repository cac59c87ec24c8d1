#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "manifest.h"
#include "platform/descriptor.h"

namespace vexmo::release {

// A payload file held open, with what a client would compute of it.
struct OpenPayload {
  Descriptor file;
  std::uint64_t size = 0;
  std::string sha256;
};

// Opens the payload once and digests it; the error names the file.
[[nodiscard]] std::expected<OpenPayload, std::string> open_payload(
    const std::filesystem::path& path);

// Checks the payload as pack checks a plugin folder, with pack's words: within the download
// ceiling, no file or folder that has no place in a plugin (`allowed`: files named like secrets
// that hold none), no two names a Mac takes for one, within the unpacking ceiling. `shown` names
// the payload, `size` its size.
[[nodiscard]] std::expected<void, std::string> check_payload_contents(
    const Descriptor& payload, std::uint64_t size, std::string_view shown,
    std::span<const std::string> allowed);

// Unpacks and validates the payload exactly as the updater will, in a scratch staging folder,
// reading the open file (so that what was digested is what is checked). Returns the release's
// `tree`: the SHA-256 of the listing of the plugin folder it installs.
[[nodiscard]] std::expected<std::string, std::string> check_payload_installs(
    const Descriptor& payload, std::string_view version);

// The tree listing of a plugin folder, or of the plugin folder a payload archive installs (found
// as the updater finds it, of whatever version).
[[nodiscard]] std::expected<std::string, std::string> tree_listing(
    const std::filesystem::path& path);

// What to verify: a manifest file and optionally its payload, or, without a manifest file, the
// manifest and payload the download host serves now.
struct VerifyRequest {
  std::string public_key;  // base64
  std::string key_source;  // names the key in messages: "--public-key" or the build's
  std::string host;        // the clients' download host
  std::optional<std::filesystem::path> manifest;
  std::optional<std::filesystem::path> payload;
  std::optional<std::string> trust_roots_pem;  // for a fetch; nothing: the build's own
  bool compare_live = false;         // with a manifest file: it must follow what the host serves
  std::vector<std::string> allowed;  // payload files named like secrets that hold none
  UtcTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

struct Verified {
  Release release;
  std::string key_id;                           // of the key whose signature the manifest carries
  std::optional<std::uint64_t> payload_size{};  // when a payload was checked
  std::optional<std::string> served{};          // when compared with what the host serves: the line
};

// Checks the signature, the versions and the URL as clients will, and a payload given or
// fetched: its digest, and that it unpacks into the plugin folder of that version. A fetch goes
// through the updater's own HTTPS code, with its limits and the trust roots.
// An expired manifest is refused, as clients will refuse it.
[[nodiscard]] std::expected<Verified, std::string> verify_release(const VerifyRequest& request);

// What a release's rollout and expiry mean at `now`: the window and the share of Macs whose turn
// has come, the expiry and a warning when fewer than seven days are left. Empty for a release
// with neither.
[[nodiscard]] std::string schedule_report(const Release& release, UtcTime now);

}  // namespace vexmo::release
