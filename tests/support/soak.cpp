#include "support/soak.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/signing.h"
#include "support/zip_builder.h"

namespace vexmo::test {
Usage current_usage() {
  Usage usage;
  // /dev/fd lists this process's descriptors on Linux and macOS alike.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/dev/fd")) {
    ++usage.descriptors;
  }
  --usage.descriptors;  // the listing's own
  rusage self{};
  if (::getrusage(RUSAGE_SELF, &self) == 0) {
#ifdef __APPLE__
    usage.resident_kib = static_cast<std::size_t>(self.ru_maxrss) / 1024;  // bytes there
#else
    usage.resident_kib = static_cast<std::size_t>(self.ru_maxrss);
#endif
  }
  return usage;
}

SoakMachine::SoakMachine() {
  root_.settings.trust_roots_pem = pki_.ca_pem;
  root_.settings.manifest_public_key = key_.public_key_base64;
  root_.settings.daemon_interval = std::chrono::milliseconds(1);
  write_file(root_.settings.bridge_module_candidates[0], "bridge");
  write_file(root_.settings.ps_program, "#!/bin/sh\necho launchd\n");
  if (::chmod(root_.settings.ps_program.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot make the ps stand-in");
  }
  server_ =
      std::make_unique<TlsServer>(pki_, [this](const std::string& path) { return answer(path); });
  root_.settings.download_host = server_->host();
}

SoakMachine::~SoakMachine() = default;

void SoakMachine::prepare(std::uint64_t cycle) {
  const std::lock_guard lock(mutex_);
  const std::string url = "https://" + server_->host() + "/payload.zip";
  const auto release = [&](std::uint64_t number, const std::string& digest) {
    const nlohmann::json json = {
        {"version", "1.0." + std::to_string(number)}, {"url", url}, {"sha256", digest}};
    return sign_manifest(key_, json.dump());
  };
  switch (cycle % 3) {
    case 1:  // a newer release
      ++installs_;
      payload_ = build_zip({
          {"com.vexmo.resolve/manifest.xml",
           "<Id>com.vexmo.resolve</Id><Version>1.0." + std::to_string(installs_) + "</Version>"},
          {"com.vexmo.resolve/main.js", "main();"},
      });
      manifest_ = release(installs_, sha256_hex(payload_));
      break;
    case 2:  // the same release again: up to date
      break;
    default:  // a failure
      manifest_ = cycle % 2 == 0 ? std::string() : release(installs_ + 1, std::string(64, '0'));
      break;
  }
}

std::string SoakMachine::latest_version() const {
  const std::lock_guard lock(mutex_);
  return "1.0." + std::to_string(installs_);
}

Response SoakMachine::answer(const std::string& path) {
  const std::lock_guard lock(mutex_);
  Response response;
  if (path == "/resolve/manifest.json" && !manifest_.empty()) {
    response.body = manifest_;
  } else if (path == "/payload.zip") {
    response.body = payload_;
  } else {
    response.status = 404;
  }
  return response;
}

}  // namespace vexmo::test
