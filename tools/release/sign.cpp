#include "sign.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "checks.h"
#include "keys.h"
#include "live.h"
#include "text.h"
#include "verify.h"

namespace vexmo::release {
namespace {

std::expected<void, std::string> check_text(std::string_view option, std::string_view text) {
  if (find_invalid_utf8(text)) return std::unexpected(std::string(option) + " is not valid UTF-8");
  return {};
}

// The release document: members in declaration order, empty optional members left out.
std::string release_json(const Release& release) {
  nlohmann::ordered_json document;
  document["version"] = release.version;
  document["url"] = release.url;
  document["sha256"] = release.sha256;
  if (!release.notes.empty()) document["notes"] = release.notes;
  if (!release.min_resolve_version.empty()) {
    document["min_resolve_version"] = release.min_resolve_version;
  }
  if (release.published) document["published"] = utc_time_text(*release.published);
  if (release.rollout_hours) document["rollout_hours"] = std::to_string(*release.rollout_hours);
  if (release.expires) document["expires"] = utc_time_text(*release.expires);
  if (!release.tree.empty()) document["tree"] = release.tree;
  return document.dump();
}

// Refuses a key that no updater built from this tree trusts, unless the vendor says the
// updaters are built with another one.
std::expected<void, std::string> check_key_is_built_in(const SecretKey& secret,
                                                       const ReleaseRequest& request) {
  if (request.other_key) return {};
  const auto built_in = built_in_public_keys();
  if (std::ranges::find(built_in, public_key_base64(secret)) != built_in.end()) return {};
  const std::string named = request.secret_key.string() + " has key id " + key_id(secret);
  if (built_in.empty()) {
    return std::unexpected(named +
                           ", and this vexmo-release was built without "
                           "VEXMO_MANIFEST_PUBLIC_KEY \u2014 build it with the public key of " +
                           request.secret_key.string() +
                           ", or add --other-key if your updaters are built with key id " +
                           key_id(secret));
  }
  std::string ids;
  for (const std::string& key : built_in) {
    ids += (ids.empty() ? "" : ", ") + key_id_of(key).value_or("(unreadable)");
  }
  return std::unexpected(named + ", not " + (built_in.size() == 1 ? "the key id " : "a key id ") +
                         ids +
                         " this vexmo-release was built with, so its updaters would refuse "
                         "the release \u2014 sign with that key, or add --other-key if your "
                         "updaters are built with key id " +
                         key_id(secret));
}

// The longest expiry sign sets: a manifest trusted for ten years is as good as one that never
// expires.
constexpr int kMaxExpiryDays = 3650;

// --rollout-hours publishes the release now, spread over that many hours; --expires-in sets the
// expiry that many days from now.
std::expected<void, std::string> add_schedule(const ReleaseRequest& request, Release& release) {
  if (!request.rollout_hours.empty()) {
    const auto hours = parse_rollout_hours(request.rollout_hours);
    if (!hours) {
      return std::unexpected("--rollout-hours " + request.rollout_hours +
                             " is not a whole number of hours from 1 to " +
                             std::to_string(kMaxRolloutHours));
    }
    release.published = request.now;
    release.rollout_hours = *hours;
  }
  if (!request.expires_in_days.empty()) {
    const std::string& text = request.expires_in_days;
    int days = 0;
    const bool digits = text.size() <= 4 && text.front() != '0' &&
                        std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    if (digits) days = std::stoi(text);
    if (!digits || days > kMaxExpiryDays) {
      return std::unexpected("--expires-in " + text + " is not a whole number of days from 1 to " +
                             std::to_string(kMaxExpiryDays));
    }
    release.expires = request.now + std::chrono::days(days);
  }
  return {};
}

}  // namespace

std::expected<Signed, std::string> sign_release(const ReleaseRequest& request) {
  for (const auto& [option, text] : {std::pair{"--version", &request.version},
                                     {"--url", &request.url},
                                     {"--notes", &request.notes},
                                     {"--min-resolve-version", &request.min_resolve_version}}) {
    if (auto checked = check_text(option, *text); !checked) return std::unexpected(checked.error());
  }
  if (auto checked = check_release_version("--version", request.version); !checked) {
    return std::unexpected(checked.error());
  }
  if (!request.min_resolve_version.empty()) {
    if (auto checked = check_version("--min-resolve-version", request.min_resolve_version);
        !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (auto checked = check_url(request.url, request.host); !checked) {
    return std::unexpected(checked.error());
  }

  Release release{.version = request.version,
                  .url = request.url,
                  .sha256 = {},
                  .notes = request.notes,
                  .min_resolve_version = request.min_resolve_version};
  if (auto scheduled = add_schedule(request, release); !scheduled) {
    return std::unexpected(scheduled.error());
  }

  // One open file is digested and checked, so the digest is of what was checked.
  const auto payload = open_payload(request.payload);
  if (!payload) return std::unexpected(payload.error());
  const auto tree = check_payload_installs(payload->file, request.version);
  if (!tree) return std::unexpected(tree.error());
  auto warnings = mac_name_warnings(payload->file);
  if (!warnings) return std::unexpected(warnings.error());

  const auto secret = read_secret_key(request.secret_key);
  if (!secret) return std::unexpected(secret.error());
  if (auto built_in = check_key_is_built_in(*secret, request); !built_in) {
    return std::unexpected(built_in.error());
  }
  std::optional<std::string> served;
  if (request.live) {
    const LiveHost live{.host = request.host,
                        .public_key = public_key_base64(*secret),
                        .trust_roots_pem = request.trust_roots_pem,
                        .option = "--live"};
    const auto newer =
        check_newer_than_served(live, "--version " + request.version, request.version);
    if (!newer) return std::unexpected(newer.error());
    served = *newer;
  }
  release.sha256 = payload->sha256;
  release.tree = *tree;
  const std::string release_text = release_json(release);
  nlohmann::ordered_json envelope;
  envelope["payload"] =
      to_base64(reinterpret_cast<const unsigned char*>(release_text.data()), release_text.size());
  envelope["signature"] = sign_base64(*secret, release_text);
  std::string text = envelope.dump(2) + "\n";

  // What leaves here must pass the updater's own check with the matching public key.
  const auto verified = verify_manifest(text, public_key_base64(*secret));
  if (!verified)
    return std::unexpected("the signed manifest failed verification: " +
                           verified.error().message());
  if (*verified != release)
    return std::unexpected("the signed manifest does not read back as written");
  return Signed{.manifest = std::move(text),
                .release = release,
                .payload_size = payload->size,
                .key_id = key_id(*secret),
                .served_version = served,
                .warnings = std::move(*warnings)};
}

}  // namespace vexmo::release
