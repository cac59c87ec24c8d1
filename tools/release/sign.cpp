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

// An option's value in a message, an empty one (a variable that was never set) as "", and what
// to do about it.
std::string shown_value(const std::string& text) {
  return text.empty() ? "\"\"" : text;
}
std::string empty_advice(const std::string& text, std::string_view option) {
  return text.empty() ? " \u2014 give one, or leave out " + std::string(option) : "";
}

// The longest expiry sign sets: a manifest trusted for ten years is as good as one that never
// expires.
constexpr int kMaxExpiryDays = 3650;

// The expiry `text` days from now: 1 to kMaxExpiryDays, written plainly.
std::expected<UtcTime, std::string> expiry_in(const std::string& text, UtcTime now) {
  int days = 0;
  const bool digits = !text.empty() && text.size() <= 4 && text.front() != '0' &&
                      std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  if (digits) days = std::stoi(text);
  if (!digits || days > kMaxExpiryDays) {
    return std::unexpected("--expires-in " + shown_value(text) +
                           " is not a whole number of days from 1 to " +
                           std::to_string(kMaxExpiryDays) + empty_advice(text, "--expires-in"));
  }
  const UtcTime expires = now + std::chrono::days(days);
  if (expires > kLatestUtcTime) {
    return std::unexpected("--expires-in " + text + " ends after " +
                           utc_time_text(kLatestUtcTime) +
                           ", the last time a manifest can name — is this machine's clock "
                           "right?");
  }
  return expires;
}

// --rollout-hours publishes the release now, spread over that many hours; --expires-in sets the
// expiry that many days from now.
std::expected<void, std::string> add_schedule(const ReleaseRequest& request, Release& release) {
  if (request.rollout_hours) {
    const auto hours = parse_rollout_hours(*request.rollout_hours);
    if (!hours) {
      return std::unexpected("--rollout-hours " + shown_value(*request.rollout_hours) +
                             " is not a whole number of hours from 1 to " +
                             std::to_string(kMaxRolloutHours) +
                             empty_advice(*request.rollout_hours, "--rollout-hours"));
    }
    release.published = request.now;
    release.rollout_hours = *hours;
  }
  if (request.expires_in_days) {
    const auto expires = expiry_in(*request.expires_in_days, request.now);
    if (!expires) return std::unexpected(expires.error());
    release.expires = *expires;
  }
  return {};
}

// Macs whose turn falls after the expiry would find the manifest expired: refused unless the
// vendor signs again (sign --resign, which keeps the window) before then.
std::expected<void, std::string> check_window_fits(const Release& release, bool will_resign) {
  if (!release.rollout_hours || !release.expires || will_resign) return {};
  const UtcTime end = *release.published + std::chrono::hours(*release.rollout_hours);
  if (end <= *release.expires) return {};
  return std::unexpected("the rollout window ends at " + utc_time_text(end) +
                         ", after the manifest expires at " + utc_time_text(*release.expires) +
                         ": Macs whose turn comes later would find it expired \u2014 give a later "
                         "--expires-in or fewer --rollout-hours, or add --will-resign if you will "
                         "sign it again with sign --resign (which keeps the window) before it "
                         "expires");
}

// The release as stated on the command line, its payload checked as pack checks a folder and
// unpacked as the updater will, with the payload's digest and size.
std::expected<std::pair<Release, std::uint64_t>, std::string> stated_release(
    const ReleaseRequest& request) {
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
  if (auto fits = check_window_fits(release, request.will_resign); !fits) {
    return std::unexpected(fits.error());
  }

  // One open file is digested and checked, so the digest is of what was checked.
  const auto payload = open_payload(request.payload);
  if (!payload) return std::unexpected(payload.error());
  if (auto contents = check_payload_contents(payload->file, payload->size, request.payload.string(),
                                             request.allowed);
      !contents) {
    return std::unexpected(contents.error());
  }
  const auto tree = check_payload_installs(payload->file, request.version);
  if (!tree) return std::unexpected(tree.error());
  release.sha256 = payload->sha256;
  release.tree = *tree;
  return std::pair{std::move(release), payload->size};
}

// The release the manifest file carries, verified with the keys the updaters hold, with the new
// expiry; everything else stays as signed, the rollout window too.
std::expected<Release, std::string> release_signed_again(const ReleaseRequest& request,
                                                         const std::string& public_keys) {
  const std::string file = request.resign->string();
  const auto text = read_text_file(*request.resign, kManifestCeiling);
  if (!text) return std::unexpected("reading " + file + ": " + text.error());
  auto verified = verify_manifest_naming_key(*text, public_keys);
  if (!verified) {
    return std::unexpected("--resign " + file + ": " + verified.error().message() +
                           " \u2014 give the manifest you signed and published, as sign wrote it");
  }
  Release release = std::move(verified->release);
  if (auto checked = check_url(release.url, request.host); !checked) {
    return std::unexpected(checked.error());
  }
  if (!request.expires_in_days) {
    return std::unexpected("--resign needs --expires-in DAYS: signing again sets a new expiry");
  }
  const auto expires = expiry_in(*request.expires_in_days, request.now);
  if (!expires) return std::unexpected(expires.error());
  release.expires = *expires;
  if (auto fits = check_window_fits(release, request.will_resign); !fits) {
    return std::unexpected(fits.error());
  }
  return release;
}

// The keys the updaters hold: the build's, and with --other-key the signing key's own.
std::string updaters_keys(const SecretKey& secret, const ReleaseRequest& request) {
  std::vector<std::string> keys = built_in_public_keys();
  const std::string own = public_key_base64(secret);
  if (request.other_key && std::ranges::find(keys, own) == keys.end()) keys.push_back(own);
  std::string joined;
  for (const std::string& key : keys) joined += (joined.empty() ? "" : ",") + key;
  return joined;
}

}  // namespace

std::expected<Signed, std::string> sign_release(const ReleaseRequest& request) {
  const auto secret = read_secret_key(request.secret_key);
  if (!secret) return std::unexpected(secret.error());
  if (auto built_in = check_key_is_built_in(*secret, request); !built_in) {
    return std::unexpected(built_in.error());
  }
  const std::string public_keys = updaters_keys(*secret, request);

  Signed result;
  if (request.resign) {
    auto release = release_signed_again(request, public_keys);
    if (!release) return std::unexpected(release.error());
    result.release = std::move(*release);
  } else {
    auto stated = stated_release(request);
    if (!stated) return std::unexpected(stated.error());
    result.release = std::move(stated->first);
    result.payload_size = stated->second;
  }
  const Release& release = result.release;
  if (request.live) {
    const LiveHost live{.host = request.host,
                        .public_keys = public_keys,
                        .trust_roots_pem = request.trust_roots_pem,
                        .option = "--live"};
    const std::string named = request.resign ? "the release of " + request.resign->string()
                                             : "--version " + release.version;
    const auto follows = check_follows_served(live, named, release);
    if (!follows) return std::unexpected(follows.error());
    result.served = *follows;
  }

  const std::string release_text = release_json(release);
  nlohmann::ordered_json envelope;
  envelope["payload"] =
      to_base64(reinterpret_cast<const unsigned char*>(release_text.data()), release_text.size());
  envelope["signature"] = sign_base64(*secret, release_text);
  result.manifest = envelope.dump(2) + "\n";

  // What leaves here must pass the updater's own check with the matching public key.
  const auto verified = verify_manifest(result.manifest, public_key_base64(*secret));
  if (!verified)
    return std::unexpected("the signed manifest failed verification: " +
                           verified.error().message());
  if (*verified != release)
    return std::unexpected("the signed manifest does not read back as written");
  result.key_id = key_id(*secret);
  return result;
}

}  // namespace vexmo::release
