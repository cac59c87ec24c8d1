#include "live.h"

#include "cycle.h"
#include "keys.h"
#include "settings.h"

namespace vexmo::release {
namespace {

// The ids of the keys in the list, joined by " or ".
std::string ids_of(std::string_view public_keys) {
  std::string ids;
  for (const std::string& key : split_public_keys(public_keys)) {
    ids += (ids.empty() ? "" : " or ") + key_id_of(key).value_or("(unreadable)");
  }
  return ids;
}

// The served release, verified, and the id of the key that signed it.
std::expected<std::pair<Release, std::string>, std::string> read_served(const LiveHost& live,
                                                                        const std::string& url) {
  Settings settings = production_settings();
  settings.download_host = live.host;
  settings.manifest_public_key = live.public_keys;
  if (live.trust_roots_pem) settings.trust_roots_pem = *live.trust_roots_pem;
  const std::string reading = "reading what " + url + " serves now: ";
  const auto text = fetch_manifest_text(settings);
  if (!text) {
    std::string message = reading + text.error().message();
    if (message.ends_with(" returned HTTP status 404")) {
      message +=
          " \u2014 for a first release, with nothing published yet, leave out " + live.option;
    }
    return std::unexpected(std::move(message));
  }
  auto verified = verify_manifest_naming_key(*text, live.public_keys);
  if (!verified) {
    std::string message = reading + verified.error().message();
    if (verified.error().kind() == ManifestError::Kind::BadSignature) {
      message += " \u2014 expected a signature by key id " + ids_of(live.public_keys);
    }
    return std::unexpected(std::move(message));
  }
  return std::pair{std::move(verified->release), key_id_of(verified->public_key).value_or("")};
}

}  // namespace

std::expected<std::string, std::string> check_follows_served(const LiveHost& live,
                                                             std::string_view named,
                                                             const Release& release) {
  Settings settings = production_settings();
  settings.download_host = live.host;
  const std::string url = manifest_url(settings);
  const auto served = read_served(live, url);
  if (!served) return std::unexpected(served.error());
  const auto& [live_release, signer] = *served;
  const std::string serves = url + " serves now (signed by key id " + signer + ")";
  if (is_newer(release.version, live_release.version)) {
    return "newer than " + live_release.version + ", which " + serves + "\n";
  }
  Release same_but_expiry = live_release;
  same_but_expiry.expires = release.expires;
  if (same_but_expiry == release && release.expires) {
    if (!live_release.expires) {
      return "the release " + serves + ", signed again to expire at " +
             utc_time_text(*release.expires) + "\n";
    }
    if (*release.expires > *live_release.expires) {
      return "the release " + serves + ", signed again: it expires at " +
             utc_time_text(*release.expires) + " instead of " +
             utc_time_text(*live_release.expires) + "\n";
    }
    return std::unexpected(
        std::string(named) + " is the release " + serves + ", but expires no later than it (" +
        utc_time_text(*live_release.expires) + ") \u2014 sign it again with a later --expires-in");
  }
  return std::unexpected(std::string(named) + " is not newer than " + live_release.version +
                         ", which " + url +
                         " serves now; updaters that installed it would stay on it, "
                         "calling themselves up to date \u2014 give a higher version");
}

}  // namespace vexmo::release
