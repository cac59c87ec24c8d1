#include "entry.h"

#include <cstdio>
#include <string>

#include "manifest.h"
#include "text.h"

namespace vexmo {
namespace {

void write_out(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int verify_file(std::span<const std::string_view> args, const Settings& settings) {
  if (args.size() < 3) {
    write_out(stderr, "usage: vexmo-updater --verify-file <manifest.json>\n");
    return 1;
  }
  const std::string path(args[2]);
  const auto text = read_text_file(path);
  if (!text) {
    write_out(stderr, "reading " + path + ": " + text.error() + "\n");
    return 1;
  }
  const auto release = verify_manifest(*text, settings.manifest_public_key);
  if (!release) {
    write_out(stderr, release.error().message() + "\n");
    return 1;
  }
  write_out(stdout, "verified: " + release->version + " -> " + release->url + "\n");
  return 0;
}

}  // namespace

int run_entry(std::span<const std::string_view> args, const Settings& settings) {
  const std::string_view mode = args.size() > 1 ? args[1] : std::string_view("--check");
  if (mode == "--verify-file") return verify_file(args, settings);
  write_out(stderr, "unknown mode " + std::string(mode) +
                        "; expected --check, --once, --daemon or --verify-file\n");
  return 1;
}

}  // namespace vexmo
