#include "install/install.h"

#include "platform/files.h"
#include "plugin.h"
#include "timeline.h"

namespace vexmo {

std::expected<void, InstallError> install_release(const Settings& settings, const Release& release,
                                                  const std::function<bool()>& hold_swap,
                                                  HttpsSession* session) {
  // A link on the way to the plugins folder would refuse the swap: found before the download, so
  // that no cycle fetches a payload it cannot install. A missing folder is made by the swap.
  if (const auto way = open_plugins_folder(settings, false); !way && names_a_folder(way.error())) {
    return std::unexpected(InstallError::swap_failed(way.error()));
  }
  // Staging stays open from here to the swap: no stage goes by its path again.
  const auto staging = prepare_staging(settings);
  if (!staging) return std::unexpected(staging.error());
  timeline_mark("staging");
  // The payload stays open from download to extraction: what is unpacked is what was digested.
  const auto payload = download_payload(settings, *staging, release.url, session);
  if (!payload) return std::unexpected(payload.error());
  timeline_mark("download");
  if (auto verified = verify_payload_digest(settings, *payload, release.sha256); !verified) {
    return std::unexpected(verified.error());
  }
  timeline_mark("digest check");
  if (auto extracted = extract_payload(*staging, payload->file); !extracted) return extracted;
  timeline_mark("extraction");
  const auto root = find_plugin_root(*staging);
  if (!root) return std::unexpected(root.error());
  if (auto valid = validate_plugin_folder(root->folder, release.version); !valid) return valid;
  timeline_mark("plugin folder checks");
  if (auto provisioned = provision_bridge_module(settings, root->folder); !provisioned) {
    return provisioned;
  }
  timeline_mark("bridge module");
  if (auto normalised = normalise_modes(root->folder); !normalised) return normalised;
  timeline_mark("modes");
  if (hold_swap && hold_swap()) return {};
  auto swapped = swap_into_place(settings, *staging, *root);
  timeline_mark("swap");
  return swapped;
}

}  // namespace vexmo
