#include "sign.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "install/install.h"
#include "keys.h"
#include "pack.h"
#include "text.h"

namespace vexmo::release {
namespace {

namespace fs = std::filesystem;

// A scratch folder removed with everything in it when the value ends.
class ScratchFolder {
 public:
  static std::expected<ScratchFolder, std::string> create() {
    std::error_code error;
    // Without links: the staging folder is only made where the way to it holds none.
    const fs::path temporary = fs::canonical(fs::temp_directory_path(error), error);
    if (error) return std::unexpected("no folder for scratch files: " + error.message());
    std::string pattern = (temporary / "vexmo-release-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected("cannot create a scratch folder: " + system_error_text(errno));
    }
    return ScratchFolder(pattern);
  }
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// A client downloads from "https://" + its download host + "/" and nothing else, compared byte
// for byte.
std::expected<void, std::string> check_url(std::string_view url, std::string_view host) {
  constexpr std::string_view scheme = "https://";
  const auto host_end = url.find('/', scheme.size());
  if (!url.starts_with(scheme) || host_end == std::string_view::npos || host_end == scheme.size()) {
    return std::unexpected("--url " + std::string(url) +
                           " is not an https://HOST/... address; clients would refuse it");
  }
  const std::string prefix = payload_url_prefix(host);
  if (!url.starts_with(prefix)) {
    return std::unexpected("--url " + std::string(url) + " is not under " + prefix +
                           " \u2014 clients built for " + std::string(host) + " would refuse it");
  }
  return {};
}

std::expected<void, std::string> check_text(std::string_view option, std::string_view text) {
  if (find_invalid_utf8(text)) return std::unexpected(std::string(option) + " is not valid UTF-8");
  return {};
}

// Unpacks and validates the payload exactly as the updater will, in a scratch staging folder,
// reading the open file that was digested.
std::expected<void, std::string> check_payload_installs(const Descriptor& payload,
                                                        std::string_view version) {
  auto scratch = ScratchFolder::create();
  if (!scratch) return std::unexpected(scratch.error());
  Settings settings;
  settings.staging_dir = scratch->path() / "Vexmo/Updater/staging";
  settings.log_file = scratch->path() / "updater.log";
  const auto staging = prepare_staging(settings);
  if (!staging) return std::unexpected(staging.error().message());
  if (auto extracted = extract_payload(*staging, payload); !extracted) {
    return std::unexpected(extracted.error().message());
  }
  const auto root = find_plugin_root(*staging);
  if (!root) return std::unexpected(root.error().message());
  if (auto valid = validate_plugin_folder(root->folder, version); !valid) {
    return std::unexpected(valid.error().message());
  }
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
  return document.dump();
}

}  // namespace

std::expected<std::string, std::string> sign_release(const ReleaseRequest& request) {
  for (const auto& [option, text] : {std::pair{"--version", &request.version},
                                     {"--url", &request.url},
                                     {"--notes", &request.notes},
                                     {"--min-resolve-version", &request.min_resolve_version}}) {
    if (auto checked = check_text(option, *text); !checked) return std::unexpected(checked.error());
  }
  if (auto checked = check_version(request.version); !checked)
    return std::unexpected(checked.error());
  if (auto checked = check_url(request.url, request.host); !checked) {
    return std::unexpected(checked.error());
  }

  // One open file is digested and checked, so the digest is of what was checked.
  const Descriptor payload(::open(request.payload.c_str(), O_RDONLY | O_CLOEXEC));
  if (!payload.is_open()) {
    return std::unexpected("reading " + request.payload.string() + ": " + system_error_text(errno));
  }
  const auto digest = sha256_hex_of_file(payload);
  if (!digest)
    return std::unexpected("reading " + request.payload.string() + ": " + digest.error());
  if (auto installs = check_payload_installs(payload, request.version); !installs) {
    return std::unexpected(installs.error());
  }

  const auto secret = read_secret_key(request.secret_key);
  if (!secret) return std::unexpected(secret.error());
  const Release release{.version = request.version,
                        .url = request.url,
                        .sha256 = *digest,
                        .notes = request.notes,
                        .min_resolve_version = request.min_resolve_version};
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
  return text;
}

std::expected<Release, std::string> verify_release(const fs::path& manifest,
                                                   const std::string& public_key) {
  const auto text = read_text_file(manifest);
  if (!text) return std::unexpected("reading " + manifest.string() + ": " + text.error());
  auto release = verify_manifest(*text, public_key);
  if (!release) {
    if (release.error().kind() == ManifestError::Kind::NoSigningKey) {
      return std::unexpected("--public-key is not a usable Ed25519 public key");
    }
    return std::unexpected(release.error().message());
  }
  return std::move(*release);
}

}  // namespace vexmo::release
