#include "manifest.h"

namespace vexmo {

// Placeholder until the verifier lands: refuses everything.
std::expected<Release, ManifestError> verify_manifest(std::string_view, std::string_view) {
  return std::unexpected(ManifestError::no_signing_key());
}

}  // namespace vexmo

namespace vexmo {

std::string manifest_url(const Settings& settings) {
  return "https://" + settings.download_host + "/resolve/manifest.json";
}

}  // namespace vexmo
