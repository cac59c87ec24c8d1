#include "install/install.h"

namespace vexmo {

std::expected<void, InstallError> install_release(const Settings& settings,
                                                  const Release& release) {
  if (auto prepared = prepare_staging(settings); !prepared) return prepared;
  // The payload stays open from download to extraction: what is unpacked is what was digested.
  const auto payload = download_payload(settings, release.url);
  if (!payload) return std::unexpected(payload.error());
  if (auto verified = verify_payload_digest(settings, *payload, release.sha256); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto extracted = extract_payload(settings, payload->file); !extracted) return extracted;
  const auto root = find_plugin_root(settings);
  if (!root) return std::unexpected(root.error());
  if (auto valid = validate_plugin_folder(*root, release.version); !valid) return valid;
  if (auto provisioned = provision_bridge_module(settings, *root); !provisioned) {
    return provisioned;
  }
  if (auto normalised = normalise_modes(*root); !normalised) return normalised;
  return swap_into_place(settings, *root);
}

}  // namespace vexmo
