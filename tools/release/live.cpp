#include "live.h"

#include "cycle.h"
#include "manifest.h"
#include "settings.h"

namespace vexmo::release {

std::expected<std::string, std::string> check_newer_than_served(const LiveHost& live,
                                                                std::string_view named,
                                                                std::string_view version) {
  Settings settings = production_settings();
  settings.download_host = live.host;
  settings.manifest_public_key = live.public_key;
  if (live.trust_roots_pem) settings.trust_roots_pem = *live.trust_roots_pem;
  const std::string url = manifest_url(settings);
  const auto served = fetch_manifest(settings);
  if (!served) {
    std::string message = "reading what " + url + " serves now: " + served.error().message();
    if (message.ends_with(" returned HTTP status 404")) {
      message +=
          " \u2014 for a first release, with nothing published yet, leave out " + live.option;
    }
    return std::unexpected(std::move(message));
  }
  if (!is_newer(version, served->version)) {
    return std::unexpected(std::string(named) + " is not newer than " + served->version +
                           ", which " + url +
                           " serves now; updaters that installed it would stay on it, "
                           "calling themselves up to date \u2014 give a higher version");
  }
  return served->version;
}

}  // namespace vexmo::release
