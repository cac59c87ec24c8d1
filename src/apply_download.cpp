#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "apply.h"
#include "log.h"
#include "platform/descriptor.h"
#include "platform/https.h"
#include "text.h"

namespace vexmo {
namespace {

// One byte past the ceiling is enough to know that a body is too large.
constexpr std::uint64_t kBodyReadLimit = kPayloadCeiling + 1;
constexpr std::size_t kDigestBufferSize = 65'536;
constexpr mode_t kCreatedFileMode = 0666;  // reduced by the umask

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The first Content-Length field's value as an unsigned 64-bit decimal number: ASCII digits
// with at most one leading "+". Nothing when the field is missing or the value does not parse.
std::optional<std::uint64_t> announced_length(const HeaderFields& fields) {
  const auto field = std::ranges::find_if(
      fields, [](const auto& f) { return equal_ignoring_ascii_case(f.first, "content-length"); });
  if (field == fields.end()) return std::nullopt;
  std::string_view value = trim_whitespace(field->second);
  if (value.starts_with('+')) value.remove_prefix(1);
  // from_chars takes no sign for an unsigned type, so "+-1" and "++1" fail here too.
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return number;
}

bool write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// Streams the body into the payload file, stopping one byte past the ceiling. Whatever makes it
// stop the transfer is kept for download_payload to report. The pieces arrive in the HTTPS
// client's own receive buffer and are written from there; a second buffer would only copy them.
class PayloadFile : public HttpsReceiver {
 public:
  explicit PayloadFile(std::filesystem::path path) : path_(std::move(path)) {}

  bool headers(const HeaderFields& fields) override {
    const auto length = announced_length(fields);
    if (length && *length > kPayloadCeiling) {
      announced_too_large_ = true;
      return false;
    }
    file_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCreatedFileMode));
    if (!file_.is_open()) {
      failure_ = system_error_text(errno);
      return false;
    }
    return true;
  }

  bool body(std::span<const char> bytes) override {
    const auto piece = bytes.first(std::min<std::uint64_t>(bytes.size(), kBodyReadLimit - stored_));
    if (!write_all(file_.get(), piece)) {
      failure_ = system_error_text(errno);
      return false;
    }
    stored_ += piece.size();
    return stored_ <= kPayloadCeiling;
  }

  [[nodiscard]] std::optional<InstallError> refusal() const {
    if (announced_too_large_ || stored_ > kPayloadCeiling) {
      return InstallError::payload_too_large(kPayloadCeiling);
    }
    if (failure_) return InstallError::download_failed(*failure_);
    return std::nullopt;
  }

  [[nodiscard]] std::uint64_t stored() const { return stored_; }
  void close() { file_.reset(); }

 private:
  std::filesystem::path path_;
  Descriptor file_;
  std::uint64_t stored_ = 0;
  bool announced_too_large_ = false;
  std::optional<std::string> failure_;
};

std::string openssl_error_text() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return text;
}

}  // namespace

std::expected<std::uint64_t, InstallError> download_payload(const Settings& settings,
                                                            std::string_view url) {
  const std::string prefix = "https://" + settings.download_host + "/";
  if (!url.starts_with(prefix)) {
    return std::unexpected(
        InstallError::download_failed("refusing non-Vexmo URL: " + std::string(url)));
  }

  const auto path = payload_path(settings);
  PayloadFile payload(path);
  const HttpsLimits limits{.connect = settings.connect_timeout, .total = settings.payload_timeout};
  const auto fetched = https_get(std::string(url), settings.trust_roots_pem, limits, payload);
  if (const auto refusal = payload.refusal()) {
    if (payload.stored() > kPayloadCeiling) {
      payload.close();
      ::unlink(path.c_str());
    }
    return std::unexpected(*refusal);
  }
  if (!fetched) return std::unexpected(InstallError::download_failed(fetched.error()));

  log_message(settings, "downloaded " + std::to_string(payload.stored()) + " bytes");
  return payload.stored();
}

std::expected<std::string, std::string> sha256_hex_of_file(const std::filesystem::path& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(system_error_text(errno));

  const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  if (!sha256 || !context || EVP_DigestInit_ex(context.get(), sha256.get(), nullptr) != 1) {
    return std::unexpected(openssl_error_text());
  }

  const auto buffer = std::make_unique_for_overwrite<char[]>(kDigestBufferSize);
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.get(), kDigestBufferSize);
    if (got < 0) return std::unexpected(system_error_text(errno));
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) {
      return std::unexpected(openssl_error_text());
    }
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digest_size) != 1) {
    return std::unexpected(openssl_error_text());
  }
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < digest_size; ++i) {
    hex += kHexDigits[digest[i] >> 4];
    hex += kHexDigits[digest[i] & 0x0F];
  }
  return hex;
}

std::expected<std::string, InstallError> verify_payload_digest(const Settings& settings,
                                                               std::string_view expected) {
  auto digest = sha256_hex_of_file(payload_path(settings));
  if (!digest) return std::unexpected(InstallError::download_failed(std::move(digest.error())));
  if (!equal_ignoring_ascii_case(*digest, trim_whitespace(expected))) {
    return std::unexpected(InstallError::digest_mismatch(std::string(expected), *digest));
  }
  log_message(settings, "payload digest verified: " + *digest);
  return *digest;
}

}  // namespace vexmo
