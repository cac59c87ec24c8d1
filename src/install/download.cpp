#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "install/install.h"
#include "install/payload_writer.h"
#include "install/sha256.h"
#include "log.h"
#include "platform/descriptor.h"
#include "platform/files.h"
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

// Streams the body into the payload file, digesting it on the way, and stops one byte past the
// ceiling. Whatever makes it stop the transfer is kept for download_payload to report.
class PayloadFile : public HttpsReceiver {
 public:
  explicit PayloadFile(int folder) : folder_(folder) {}

  bool headers(const HeaderFields& fields) override {
    const auto length = announced_length(fields);
    if (length && *length > kPayloadCeiling) {
      announced_too_large_ = true;
      return false;
    }
    auto digest = Sha256::start();
    if (!digest) {
      failure_ = std::move(digest.error());
      return false;
    }
    // The staging folder was emptied just before: whatever stands at the path now was not put
    // there by this run, and is neither written through nor replaced. The file is opened for
    // reading too, for extraction to read through this same descriptor.
    file_.reset(::openat(folder_, kPayloadName.data(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreatedFileMode));
    if (!file_.is_open()) {
      failure_ = system_error_text(errno);
      return false;
    }
    writer_.emplace(file_.get(), std::move(*digest));
    return true;
  }

  // A failure to write stops the transfer here; finish_writing reports it.
  bool body(std::span<const char> bytes) override {
    const auto piece = bytes.first(std::min<std::uint64_t>(bytes.size(), kBodyReadLimit - stored_));
    if (!writer_->add(piece)) return false;
    stored_ += piece.size();
    return stored_ <= kPayloadCeiling;
  }

  // Once the transfer has ended: writes out what the writer still holds, and takes its digest,
  // or its failure as the download's.
  void finish_writing() {
    if (!writer_) return;
    auto digest = writer_->finish();
    writer_.reset();
    if (digest) {
      digest_ = std::move(*digest);
    } else if (!failure_) {
      failure_ = std::move(digest.error());
    }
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

  // The open file with its size and digest; once the writing finished without a refusal.
  std::expected<Payload, InstallError> take() {
    if (!digest_) return std::unexpected(InstallError::download_failed("no response arrived"));
    return Payload{.file = std::move(file_), .size = stored_, .sha256 = std::move(*digest_)};
  }

 private:
  int folder_;  // staging
  Descriptor file_;
  std::optional<PayloadWriter> writer_;  // ends before the file closes
  std::optional<std::string> digest_;
  std::uint64_t stored_ = 0;
  bool announced_too_large_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

std::string payload_url_prefix(std::string_view download_host) {
  return "https://" + std::string(download_host) + "/";
}

std::expected<Payload, InstallError> download_payload(const Settings& settings,
                                                      const Staging& staging, std::string_view url,
                                                      HttpsSession* session) {
  if (!url.starts_with(payload_url_prefix(settings.download_host))) {
    return std::unexpected(
        InstallError::download_failed("refusing non-Vexmo URL: " + std::string(url)));
  }

  PayloadFile payload(staging.folder.get());
  const HttpsLimits limits{.connect = settings.connect_timeout, .total = settings.payload_timeout};
  const auto fetched = https_get(std::string(url), settings.trust_roots_pem, limits, payload,
                                 settings.download_host, session);
  payload.finish_writing();
  if (const auto refusal = payload.refusal()) {
    if (payload.stored() > kPayloadCeiling) {
      payload.close();
      ::unlinkat(staging.folder.get(), kPayloadName.data(), 0);
    }
    return std::unexpected(*refusal);
  }
  if (!fetched) return std::unexpected(InstallError::download_failed(fetched.error()));

  auto taken = payload.take();
  if (taken) log_message(settings, "downloaded " + std::to_string(taken->size) + " bytes");
  return taken;
}

std::expected<std::string, std::string> sha256_hex_of_file(const Descriptor& file) {
  auto digest = Sha256::start();
  if (!digest) return std::unexpected(std::move(digest.error()));
  const auto buffer = std::make_unique_for_overwrite<char[]>(kDigestBufferSize);
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(file.get(), buffer.get(), kDigestBufferSize, offset);
    if (got < 0) return std::unexpected(system_error_text(errno));
    if (got == 0) break;
    if (auto added = digest->add({buffer.get(), static_cast<std::size_t>(got)}); !added) {
      return std::unexpected(std::move(added.error()));
    }
    offset += got;
  }
  return digest->hex();
}

std::expected<std::string, std::string> sha256_hex_of_file(const std::filesystem::path& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(system_error_text(errno));
  return sha256_hex_of_file(file);
}

std::expected<std::string, InstallError> verify_payload_digest(const Settings& settings,
                                                               const Payload& payload,
                                                               std::string_view expected) {
  if (!equal_ignoring_ascii_case(payload.sha256, trim_whitespace(expected))) {
    return std::unexpected(InstallError::digest_mismatch(std::string(expected), payload.sha256));
  }
  log_message(settings, "payload digest verified: " + payload.sha256);
  return payload.sha256;
}

}  // namespace vexmo
