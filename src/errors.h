#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexmo {

// Obtaining and trusting the release manifest failed. The message is the only thing callers use.
class ManifestError {
 public:
  enum class Kind { FetchFailed, Malformed, BadSignature, NoSigningKey };

  [[nodiscard]] static ManifestError fetch_failed(std::string description);
  [[nodiscard]] static ManifestError malformed(std::string description);
  [[nodiscard]] static ManifestError bad_signature();
  [[nodiscard]] static ManifestError no_signing_key();

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;

 private:
  ManifestError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Downloading, unpacking, validating or installing the payload failed.
class InstallError {
 public:
  enum class Kind {
    DownloadFailed,
    DigestMismatch,
    PayloadTooLarge,
    UnpackFailed,
    NotAPluginFolder,
    SwapFailed,
    BridgeModuleMissing,
  };

  [[nodiscard]] static InstallError download_failed(std::string description);
  [[nodiscard]] static InstallError digest_mismatch(std::string expected, std::string actual);
  [[nodiscard]] static InstallError payload_too_large(std::uint64_t ceiling);
  [[nodiscard]] static InstallError unpack_failed(std::string description);
  [[nodiscard]] static InstallError not_a_plugin_folder(std::string reason);
  [[nodiscard]] static InstallError swap_failed(std::string description);
  [[nodiscard]] static InstallError bridge_module_missing();

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;

 private:
  InstallError(Kind kind, std::string text, std::string actual = {}, std::uint64_t ceiling = 0)
      : kind_(kind), text_(std::move(text)), actual_(std::move(actual)), ceiling_(ceiling) {}
  Kind kind_;
  std::string text_;    // the carried text; for DigestMismatch the manifest's digest
  std::string actual_;  // DigestMismatch: the computed digest
  std::uint64_t ceiling_;
};

// The log line of a copied file that keeps an extended attribute the system would not remove,
// with the system's description of the refusal.
[[nodiscard]] std::string kept_attribute_message(std::string_view file, std::string_view attribute,
                                                 std::string_view refusal);

}  // namespace vexmo
