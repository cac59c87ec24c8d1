#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "errors.h"
#include "install/unpacking.h"
#include "manifest.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "settings.h"

namespace vexmo {

// Hard limits of the installation pipeline.
inline constexpr std::uint64_t kPayloadCeiling = 268'435'456;    // bytes downloaded
inline constexpr std::uint64_t kExpansionCeiling = 536'870'912;  // bytes unpacked, in all

// What every payload URL begins with: "https://", the download host, then "/". Compared byte
// for byte, so a URL can name no other host, user or port.
[[nodiscard]] std::string payload_url_prefix(std::string_view download_host);

// Staging layout: what the staging folder holds, by name.
inline constexpr std::string_view kPayloadName = "payload.zip";
inline constexpr std::string_view kUnpackedName = "unpacked";
[[nodiscard]] std::filesystem::path payload_path(const Settings& settings);
[[nodiscard]] std::filesystem::path unpacked_dir(const Settings& settings);

// The folder that holds staging and the cycle lock, opened from "/" down with every folder on the
// way checked: the error names the folder that was refused and why.
[[nodiscard]] std::expected<Descriptor, std::string> open_work_folder(const Settings& settings);

// The staging folder and the folder that holds it, open from prepare_staging to the swap: every
// stage works through them, never by their paths again.
struct Staging {
  Descriptor work;             // the staging folder's parent
  Descriptor folder;           // the staging folder itself
  std::filesystem::path path;  // of the staging folder, for messages
};

// The plugin root found in staging, open, with the folder that holds it and its name there.
struct PluginRoot {
  Descriptor folder;
  Descriptor parent;
  std::string name;
  std::filesystem::path path;  // for messages
};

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
[[nodiscard]] std::expected<Staging, InstallError> prepare_staging(const Settings& settings);
[[nodiscard]] std::expected<Payload, InstallError> download_payload(
    const Settings& settings, const Staging& staging, std::string_view url,
    HttpsSession* session = nullptr);
[[nodiscard]] std::expected<std::string, InstallError> verify_payload_digest(
    const Settings& settings, const Payload& payload, std::string_view expected);
// Reads the archive through `payload` from its start; never by its path.
[[nodiscard]] std::expected<void, InstallError> extract_payload(
    const Staging& staging, const Descriptor& payload,
    const Unpacking& unpacking = default_unpacking());
[[nodiscard]] std::expected<PluginRoot, InstallError> find_plugin_root(const Staging& staging);
// The checks work on the open plugin root; links in it are not followed.
[[nodiscard]] std::expected<void, InstallError> validate_plugin_folder(const Descriptor& root,
                                                                       std::string_view version);
[[nodiscard]] std::expected<void, InstallError> provision_bridge_module(const Settings& settings,
                                                                        const Descriptor& root);
// Links in the tree are left as they are: neither followed nor changed.
[[nodiscard]] std::expected<void, InstallError> normalise_modes(const Descriptor& root);
// The two ways the swap moves folders, each called as renameat is: a plain rename, and the
// exchange of two names (exchange_at). Tests put failing ones in their place.
struct SwapMoves {
  std::function<int(int, const char*, int, const char*)> rename = ::renameat;
  std::function<int(int, const char*, int, const char*)> exchange = exchange_at;
};
// Replaces only this plugin's own folder (is_own_plugin), and removes only what it moved there.
[[nodiscard]] std::expected<void, InstallError> swap_into_place(const Settings& settings,
                                                                const Staging& staging,
                                                                const PluginRoot& root,
                                                                const SwapMoves& moves = {});

// All of the above, stopping at the first failure. `hold_swap`, when given, is asked right before
// the swap; when it answers true nothing is swapped and the result is success: the caller who
// asked knows that nothing was installed. The download goes through `session` when given.
[[nodiscard]] std::expected<void, InstallError> install_release(
    const Settings& settings, const Release& release,
    const std::function<bool()>& hold_swap = nullptr, HttpsSession* session = nullptr);

}  // namespace vexmo
