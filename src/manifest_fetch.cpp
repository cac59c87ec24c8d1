#include "manifest.h"
#include "platform/https.h"
#include "text.h"
#include "timeline.h"

namespace vexmo {
namespace {

// Keeps the body up to one byte past the ceiling, which is enough to know it is too big.
class ManifestBody : public HttpsReceiver {
 public:
  bool headers(const HeaderFields&) override { return true; }

  bool body(std::span<const char> bytes) override {
    const std::size_t room = kManifestCeiling + 1 - text.size();
    text.append(bytes.data(), std::min(room, bytes.size()));
    return text.size() <= kManifestCeiling;
  }

  [[nodiscard]] bool too_big() const { return text.size() > kManifestCeiling; }

  std::string text;
};

}  // namespace

std::expected<std::string, ManifestError> fetch_manifest_text(const Settings& settings,
                                                      HttpsSession* session) {
  ManifestBody body;
  const HttpsLimits limits{.connect = settings.connect_timeout, .total = settings.manifest_timeout};
  const auto fetched = https_get(manifest_url(settings), settings.trust_roots_pem, limits, body,
                                 settings.download_host, session);
  if (body.too_big()) {
    return std::unexpected(ManifestError::fetch_failed(
        "response too big: more than " + std::to_string(kManifestCeiling) + " bytes"));
  }
  if (!fetched) return std::unexpected(ManifestError::fetch_failed(fetched.error()));
  return decode_utf8_lossy(body.text);
}

std::expected<Release, ManifestError> fetch_manifest(const Settings& settings,
                                                     HttpsSession* session) {
  const auto text = fetch_manifest_text(settings, session);
  if (!text) return std::unexpected(text.error());
  auto verified = verify_manifest(*text, settings.manifest_public_key);
  timeline_mark("manifest verification");
  return verified;
}

}  // namespace vexmo
