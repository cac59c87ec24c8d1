#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors.h"
#include "install/unpacking.h"
#include "manifest.h"
#include "platform/descriptor.h"
#include "settings.h"

namespace vexmo {

// Hard limits of the installation pipeline.
inline constexpr std::uint64_t kPayloadCeiling = 268'435'456;    // bytes downloaded
inline constexpr std::uint64_t kExpansionCeiling = 536'870'912;  // bytes unpacked, in all

// What every payload URL begins with: "https://", the download host, then "/". Compared byte
// for byte, so a URL can name no other host, user or port.
[[nodiscard]] std::string payload_url_prefix(std::string_view download_host);

// Staging layout.
[[nodiscard]] std::filesystem::path payload_path(const Settings& settings);
[[nodiscard]] std::filesystem::path unpacked_dir(const Settings& settings);

// Deletes a path without following links inside it: a folder with its content, a link as a
// link. A plain file at the path itself is not removed (ENOTDIR); a missing path fails too.
[[nodiscard]] std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

// The SHA-256 of an open file's content from its start, as 64 lower-case hexadecimal digits.
// The error is the system's description of a read failure.
[[nodiscard]] std::expected<std::string, std::string> sha256_hex_of_file(const Descriptor& file);
// The same for the file at `path`, opened for this alone; the error also covers the open.
[[nodiscard]] std::expected<std::string, std::string> sha256_hex_of_file(
    const std::filesystem::path& path);

// The downloaded payload: the file still open, so that what is unpacked is what was digested.
struct Payload {
  Descriptor file;  // read and write, at no particular position
  std::uint64_t size = 0;
  std::string sha256;  // of every byte written, as 64 lower-case hexadecimal digits
};

// The pipeline's stages, in the order install_release runs them.
[[nodiscard]] std::expected<void, InstallError> prepare_staging(const Settings& settings);
[[nodiscard]] std::expected<Payload, InstallError> download_payload(const Settings& settings,
                                                                    std::string_view url);
[[nodiscard]] std::expected<std::string, InstallError> verify_payload_digest(
    const Settings& settings, const Payload& payload, std::string_view expected);
// Reads the archive through `payload` from its start; never by its path.
[[nodiscard]] std::expected<void, InstallError> extract_payload(
    const Settings& settings, const Descriptor& payload,
    const Unpacking& unpacking = default_unpacking());
[[nodiscard]] std::expected<std::filesystem::path, InstallError> find_plugin_root(
    const Settings& settings);
[[nodiscard]] std::expected<void, InstallError> validate_plugin_folder(
    const std::filesystem::path& root, std::string_view version);
[[nodiscard]] std::expected<void, InstallError> provision_bridge_module(
    const Settings& settings, const std::filesystem::path& root);
[[nodiscard]] std::expected<void, InstallError> normalise_modes(const std::filesystem::path& root);
[[nodiscard]] std::expected<void, InstallError> swap_into_place(const Settings& settings,
                                                                const std::filesystem::path& root);

// All of the above, stopping at the first failure.
[[nodiscard]] std::expected<void, InstallError> install_release(const Settings& settings,
                                                                const Release& release);

}  // namespace vexmo
