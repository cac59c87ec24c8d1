/*
 * Builds the two error values of an update cycle, one for the manifest and one for the
 * installation, and turns each into the text people read. A factory fixes the kind and stores only
 * the details that kind needs; message() later switches on the kind and adds the wording around
 * them. run_cycle logs a manifest error's text as it stands, but puts "update to <version> failed:
 * " before an installation error's.
 */
#include "errors.h"

namespace vexmo {

ManifestError ManifestError::fetch_failed(std::string description) {
  return {Kind::FetchFailed, std::move(description)};
}
ManifestError ManifestError::malformed(std::string description) {
  return {Kind::Malformed, std::move(description)};
}
ManifestError ManifestError::bad_signature() {
  return {Kind::BadSignature, {}};
}
ManifestError ManifestError::no_signing_key() {
  return {Kind::NoSigningKey, {}};
}

std::string ManifestError::message() const {
  switch (kind_) {
    case Kind::FetchFailed:
      return "manifest fetch failed: " + text_;
    case Kind::Malformed:
      return "manifest malformed: " + text_;
    case Kind::BadSignature:
      return "manifest signature did not verify";
    case Kind::NoSigningKey:
      return "no signing key compiled in \u2014 refusing to trust any manifest";
  }
  return {};
}

InstallError InstallError::download_failed(std::string description) {
  return {Kind::DownloadFailed, std::move(description)};
}
// Both digests are strings, so swapped arguments would still compile: the first lands in text_ and
// is reported as the manifest's, the second in actual_ as the payload's.
InstallError InstallError::digest_mismatch(std::string expected, std::string actual) {
  return {Kind::DigestMismatch, std::move(expected), std::move(actual)};
}
// The empty strings hold the places of text_ and actual_, so that the number reaches ceiling_. It
// is the limit, not the payload's size: 1024 reads "payload larger than the 1024 byte ceiling".
InstallError InstallError::payload_too_large(std::uint64_t ceiling) {
  return {Kind::PayloadTooLarge, {}, {}, ceiling};
}
InstallError InstallError::unpack_failed(std::string description) {
  return {Kind::UnpackFailed, std::move(description)};
}
InstallError InstallError::not_a_plugin_folder(std::string reason) {
  return {Kind::NotAPluginFolder, std::move(reason)};
}
InstallError InstallError::swap_failed(std::string description) {
  return {Kind::SwapFailed, std::move(description)};
}
InstallError InstallError::bridge_module_missing() {
  return {Kind::BridgeModuleMissing, {}};
}

std::string InstallError::message() const {
  switch (kind_) {
    case Kind::DownloadFailed:
      return "download failed: " + text_;
    case Kind::DigestMismatch:
      return "sha256 mismatch: manifest says " + text_ + ", payload is " + actual_;
    case Kind::PayloadTooLarge:
      return "payload larger than the " + std::to_string(ceiling_) + " byte ceiling";
    case Kind::UnpackFailed:
      return "unpack failed: " + text_;
    case Kind::NotAPluginFolder:
      return "payload is not a Vexmo plugin folder: " + text_;
    case Kind::SwapFailed:
      return "swap failed: " + text_;
    case Kind::BridgeModuleMissing:
      return "WorkflowIntegration.node not found in the local Resolve install";
  }
  // Reached only when kind_ matches no case; a new kind without one would give an empty message.
  return {};
}

// The views are copied into the result, so they need to live only for the call.
std::string kept_attribute_message(std::string_view file, std::string_view attribute,
                                   std::string_view refusal) {
  return std::string(file) + " keeps the extended attribute " + std::string(attribute) +
         ", which the system would not remove: " + std::string(refusal);
}

}  // namespace vexmo
