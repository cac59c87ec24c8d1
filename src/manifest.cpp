#include "manifest.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "manifest_json.h"
#include "tree_listing.h"

namespace vexmo {
namespace {

constexpr std::array<std::string_view, 2> kEnvelopeFields = {"payload", "signature"};
constexpr RecordShape kEnvelopeShape{"Envelope", kEnvelopeFields, 2, 2};
constexpr std::array<std::string_view, 9> kReleaseFields = {
    "version",   "url",           "sha256",  "notes", "min_resolve_version",
    "published", "rollout_hours", "expires", "tree"};
constexpr RecordShape kReleaseShape{"Release", kReleaseFields, 3, 5};

constexpr std::size_t kKeyBytes = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string describe_byte(char c) {
  if (c > ' ' && c < 0x7F) return std::string("'") + c + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(c));
  return hex;
}

}  // namespace

// Standard base64 with canonical padding and zero unused bits, nothing else accepted.
// The layout is checked here so each fault can be named; libsodium does the decoding.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  const std::size_t symbols =
      static_cast<std::size_t>(std::ranges::find_if_not(text, is_base64_symbol) - text.begin());
  std::size_t padding = 0;
  while (symbols + padding < text.size() && text[symbols + padding] == '=') ++padding;
  const std::size_t end = symbols + padding;
  if (end < text.size()) {
    return std::unexpected("invalid symbol " + describe_byte(text[end]) + " at offset " +
                           std::to_string(end));
  }
  if (symbols % 4 == 1) return std::unexpected("invalid length: a lone symbol in the last group");
  if (padding > 2 || (symbols + padding) % 4 != 0) {
    return std::unexpected("invalid padding: " + std::to_string(padding) + " '=' after " +
                           std::to_string(symbols % 4) + " symbols in the last group");
  }
  std::string bytes(symbols / 4 * 3 + 2, '\0');
  std::size_t length = 0;
  const char* decoded_end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &decoded_end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      decoded_end != text.data() + text.size()) {
    return std::unexpected("invalid last symbol: its unused bits are not zero");
  }
  bytes.resize(length);
  return bytes;
}

namespace {

// A public key as RFC 8032 decodes it: y below p, no x = 0 with the sign bit set, and a y for
// which x exists. Small-order and mixed-order points pass; verification refuses them later.
bool is_usable_key(const std::string& key) {
  if (key.size() != kKeyBytes) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  if (std::all_of(bytes, bytes + kKeyBytes, [](unsigned char b) { return b == 0; })) return false;

  // y is the little-endian value with the top bit cleared; p = 2^255 - 19.
  const bool sign = (bytes[31] & 0x80) != 0;
  const bool top_all_ones =
      (bytes[31] & 0x7F) == 0x7F &&
      std::all_of(bytes + 1, bytes + 31, [](unsigned char b) { return b == 0xFF; });
  const bool y_at_least_p = top_all_ones && bytes[0] >= 0xED;
  if (y_at_least_p) return false;
  // x = 0 exactly when y = 1 or y = p - 1; its encoding with the sign bit set is refused.
  const bool y_is_one =
      bytes[0] == 1 && std::all_of(bytes + 1, bytes + 31, [](unsigned char b) { return b == 0; }) &&
      (bytes[31] & 0x7F) == 0;
  const bool y_is_p_minus_one = top_all_ones && bytes[0] == 0xEC;
  if (sign && (y_is_one || y_is_p_minus_one)) return false;

  // libsodium's point addition refuses exactly the encodings that are not on the curve.
  std::array<unsigned char, crypto_core_ed25519_BYTES> base{};
  std::array<unsigned char, crypto_core_ed25519_BYTES> sum{};
  const std::array<unsigned char, crypto_core_ed25519_SCALARBYTES> one{1};
  if (crypto_scalarmult_ed25519_base_noclamp(base.data(), one.data()) != 0) return false;
  return crypto_core_ed25519_add(sum.data(), bytes, base.data()) == 0;
}

}  // namespace

std::vector<std::string> split_public_keys(std::string_view keys) {
  std::vector<std::string> split;
  if (keys.empty()) return split;
  for (;;) {
    const std::size_t comma = keys.find(',');
    split.emplace_back(keys.substr(0, comma));
    if (comma == std::string_view::npos) return split;
    keys.remove_prefix(comma + 1);
  }
}

namespace {

struct UsableKey {
  std::string text;   // as written in the list
  std::string bytes;  // the 32-byte encoding
};

std::vector<UsableKey> usable_keys(std::string_view public_keys) {
  std::vector<UsableKey> usable;
  for (std::string& text : split_public_keys(public_keys)) {
    auto bytes = decode_base64_strict(text);
    if (bytes && is_usable_key(*bytes)) usable.push_back({std::move(text), std::move(*bytes)});
  }
  return usable;
}

ManifestError malformed_member(std::string_view member, std::string_view expected) {
  return ManifestError::malformed(invalid_value(member, expected));
}

std::expected<void, ManifestError> read_tree_member(const std::optional<std::string>& tree,
                                                    Release& release) {
  if (!tree) return {};
  if (!is_lower_hex_digest(*tree)) {
    return std::unexpected(malformed_member("tree", "64 lower-case hexadecimal digits"));
  }
  release.tree = *tree;
  return {};
}

// The release from its fields in declaration order, the times and hours read from their text.
// The first three are required, so they are there; the texts default to empty.
std::expected<Release, ManifestError> release_of(std::vector<std::optional<std::string>>& f) {
  Release release{.version = std::move(*f[0]),
                  .url = std::move(*f[1]),
                  .sha256 = std::move(*f[2]),
                  .notes = std::move(f[3]).value_or(""),
                  .min_resolve_version = std::move(f[4]).value_or("")};
  constexpr std::string_view kTimeExpected = "a UTC time as YYYY-MM-DDTHH:MM:SSZ";
  const auto& published = f[5];
  const auto& rollout_hours = f[6];
  const auto& expires = f[7];
  if (published) {
    release.published = parse_utc_time(*published);
    if (!release.published) return std::unexpected(malformed_member("published", kTimeExpected));
  }
  if (rollout_hours) {
    release.rollout_hours = parse_rollout_hours(*rollout_hours);
    if (!release.rollout_hours) {
      return std::unexpected(malformed_member(
          "rollout_hours",
          "a whole number of hours from 1 to " + std::to_string(kMaxRolloutHours)));
    }
    // The window needs its start; guessing one would spread the release over other hours than
    // the vendor chose.
    if (!release.published) {
      return std::unexpected(
          ManifestError::malformed("missing field `published`, which `rollout_hours` needs"));
    }
    // A turn is a time like any other the manifest names, so it too stays within the written
    // form's four-digit years.
    if (rollout_of(release)->end() > kLatestUtcTime) {
      return std::unexpected(malformed_member(
          "rollout_hours", "a window that ends by " + utc_time_text(kLatestUtcTime)));
    }
  }
  if (expires) {
    release.expires = parse_utc_time(*expires);
    if (!release.expires) return std::unexpected(malformed_member("expires", kTimeExpected));
  }
  if (auto tree = read_tree_member(f[8], release); !tree) return std::unexpected(tree.error());
  return release;
}

}  // namespace

std::expected<VerifiedRelease, ManifestError> verify_manifest_naming_key(
    std::string_view text, std::string_view public_keys) {
  if (sodium_init() < 0) return std::unexpected(ManifestError::no_signing_key());

  const auto envelope = read_record(text, kEnvelopeShape);
  if (!envelope) return std::unexpected(ManifestError::malformed(envelope.error()));
  // Both are required, so both are there.
  const std::string& payload_text = *(*envelope)[0];
  const std::string& signature_text = *(*envelope)[1];

  const auto payload = decode_base64_strict(payload_text);
  if (!payload) {
    return std::unexpected(ManifestError::malformed("payload is not base64: " + payload.error()));
  }

  const std::vector<UsableKey> keys = usable_keys(public_keys);
  if (keys.empty()) return std::unexpected(ManifestError::no_signing_key());

  const auto signature = decode_base64_strict(signature_text);
  if (!signature) {
    return std::unexpected(
        ManifestError::malformed("signature is not base64: " + signature.error()));
  }
  if (signature->size() != kSignatureBytes) {
    return std::unexpected(ManifestError::bad_signature());
  }
  // Strict verification: S below L, R and the key not of small order, cofactorless equation.
  const auto signed_by = std::ranges::find_if(keys, [&](const UsableKey& key) {
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char*>(signature->data()),
               reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
               reinterpret_cast<const unsigned char*>(key.bytes.data())) == 0;
  });
  if (signed_by == keys.end()) return std::unexpected(ManifestError::bad_signature());

  auto fields = read_record(*payload, kReleaseShape);
  if (!fields) return std::unexpected(ManifestError::malformed(fields.error()));
  auto release = release_of(*fields);
  if (!release) return std::unexpected(release.error());
  return VerifiedRelease{.release = std::move(*release), .public_key = signed_by->text};
}

std::expected<Release, ManifestError> verify_manifest(std::string_view text,
                                                      std::string_view public_keys) {
  auto verified = verify_manifest_naming_key(text, public_keys);
  if (!verified) return std::unexpected(verified.error());
  return std::move(verified->release);
}

std::optional<Rollout> rollout_of(const Release& release) {
  if (!release.published || !release.rollout_hours) return std::nullopt;
  return Rollout{.published = *release.published, .hours = *release.rollout_hours};
}

double rollout_share(const Release& release, UtcTime now) {
  const auto rollout = rollout_of(release);
  return rollout ? rollout_share(*rollout, now) : 1.0;
}

std::string manifest_url(const Settings& settings) {
  return "https://" + settings.download_host + "/resolve/manifest.json";
}

}  // namespace vexmo
