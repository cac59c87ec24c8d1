// vexmo-release: the vendor's side of vexmo-updater. Makes the signing key, packs the plugin
// folder into a payload, signs the release manifest and verifies it as the updater will.

#include <sodium.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "keys.h"
#include "options.h"
#include "pack.h"
#include "platform/https.h"
#include "sign.h"
#include "text.h"

namespace vexmo::release {
namespace {

constexpr std::string_view kProgramHelp =
    "usage: vexmo-release COMMAND [OPTIONS]\n"
    "\n"
    "Makes and checks releases of the com.vexmo.resolve plugin for vexmo-updater.\n"
    "\n"
    "commands:\n"
    "  keygen   make the Ed25519 key pair that signs release manifests\n"
    "  pack     build the payload archive from the plugin folder\n"
    "  sign     write the signed release manifest for a payload\n"
    "  verify   check a signed manifest as the updater does\n"
    "\n"
    "vexmo-release COMMAND --help describes each command.\n";

constexpr std::string_view kKeygenHelp =
    "usage: vexmo-release keygen --secret-key FILE\n"
    "\n"
    "Makes an Ed25519 key pair, stores the secret key in FILE (created owner-only; an existing\n"
    "file is never replaced) and prints the public key, the value of the build setting\n"
    "VEXMO_MANIFEST_PUBLIC_KEY.\n";

constexpr std::string_view kPackHelp =
    "usage: vexmo-release pack PLUGIN_FOLDER --version V -o payload.zip\n"
    "\n"
    "Checks PLUGIN_FOLDER as the updater will (manifest.xml declares <Id>com.vexmo.resolve</Id>\n"
    "and <Version>V</Version>, main.js is present) and stores it as com.vexmo.resolve/ in a ZIP\n"
    "archive. Regular files and folders only: a symbolic link anywhere is refused. The same "
    "folder\n"
    "always gives the same archive, byte for byte.\n";

constexpr std::string_view kSignHelp =
    "usage: vexmo-release sign --secret-key FILE --version V --url URL --payload payload.zip\n"
    "                          [--host HOST] [--notes TEXT] [--min-resolve-version V]\n"
    "                          [-o manifest.json]\n"
    "\n"
    "Unpacks and checks the payload as the updater will, computes its SHA-256, signs the release\n"
    "description and writes the manifest to be served as /resolve/manifest.json (standard output\n"
    "without -o). URL is where the download host serves the payload and must begin with\n"
    "https://HOST/, HOST being the download host the updaters were built with (by default the\n"
    "one this vexmo-release was built with). FILE must be yours and open to nobody else.\n";

constexpr std::string_view kVerifyHelp =
    "usage: vexmo-release verify --public-key KEY manifest.json\n"
    "\n"
    "Verifies a signed manifest exactly as the updater does, with KEY (44 characters of base64)\n"
    "as its key, and prints \"verified: VERSION -> URL\".\n";

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

using Result = std::expected<void, std::string>;

Result keygen(const Options& options) {
  const auto path = options.require("--secret-key");
  if (!path) return std::unexpected(path.error());
  const auto public_key = generate_key_pair(*path);
  if (!public_key) return std::unexpected(public_key.error());
  write_out(stdout, *public_key + "\n");
  return {};
}

Result pack(const Options& options) {
  const auto version = options.require("--version");
  if (!version) return std::unexpected(version.error());
  const auto output = options.require("-o");
  if (!output) return std::unexpected(output.error());
  if (options.positional.empty()) return std::unexpected("PLUGIN_FOLDER is required");
  return pack_plugin(options.positional.front(), *version, *output);
}

Result sign(const Options& options) {
  for (const std::string_view name : {"--secret-key", "--version", "--url", "--payload"}) {
    if (const auto value = options.require(name); !value) return std::unexpected(value.error());
  }
  const ReleaseRequest request{
      .version = *options.get("--version"),
      .url = *options.get("--url"),
      .host = options.get("--host").value_or(std::string(build::download_host)),
      .notes = options.get("--notes").value_or(""),
      .min_resolve_version = options.get("--min-resolve-version").value_or(""),
      .payload = *options.get("--payload"),
      .secret_key = *options.get("--secret-key")};
  const auto manifest = sign_release(request);
  if (!manifest) return std::unexpected(manifest.error());
  const auto output = options.get("-o");
  if (!output) {
    write_out(stdout, *manifest);
    if (std::ferror(stdout)) return std::unexpected("writing standard output failed");
    return {};
  }
  std::FILE* file = std::fopen(output->c_str(), "wb");
  if (file == nullptr)
    return std::unexpected("cannot create " + *output + ": " + system_error_text(errno));
  const bool written = std::fwrite(manifest->data(), 1, manifest->size(), file) == manifest->size();
  const int error = errno;
  if (std::fclose(file) != 0 || !written) {
    return std::unexpected("writing " + *output + ": " +
                           system_error_text(written ? errno : error));
  }
  return {};
}

Result verify(const Options& options) {
  const auto key = options.require("--public-key");
  if (!key) return std::unexpected(key.error());
  if (options.positional.empty()) return std::unexpected("manifest.json is required");
  const auto release = verify_release(options.positional.front(), *key);
  if (!release) return std::unexpected(release.error());
  write_out(stdout, "verified: " + release->version + " -> " + release->url + "\n");
  return {};
}

struct Command {
  std::string_view name;
  std::string_view help;
  std::vector<std::string_view> options;  // each takes a value
  std::size_t positional;
  Result (*run)(const Options&);
};

const Command kCommands[] = {
    {"keygen", kKeygenHelp, {"--secret-key"}, 0, keygen},
    {"pack", kPackHelp, {"--version", "-o"}, 1, pack},
    {"sign",
     kSignHelp,
     {"--secret-key", "--version", "--url", "--payload", "--host", "--notes",
      "--min-resolve-version", "-o"},
     0,
     sign},
    {"verify", kVerifyHelp, {"--public-key"}, 1, verify},
};

int fail(std::string_view message) {
  write_out(stderr, "vexmo-release: " + std::string(message) + "\n");
  return 1;
}

int run(const std::vector<std::string_view>& args) {
  if (args.size() < 2) return fail("no command given; see vexmo-release --help");
  const std::string_view name = args[1];
  if (name == "--help" || name == "-h" || name == "help") {
    write_out(stdout, kProgramHelp);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    const auto options =
        parse_options(name, std::span(args).subspan(2), command.options, command.positional);
    if (!options) return fail(options.error());
    if (options->help) {
      write_out(stdout, command.help);
      return 0;
    }
    const Result result = command.run(*options);
    return result ? 0 : fail(result.error());
  }
  return fail("unknown command " + std::string(name) + "; see vexmo-release --help");
}

}  // namespace
}  // namespace vexmo::release

int main(int argc, char** argv) {
  // A closed pipe on standard output must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The payload digest goes through OpenSSL, which must not read a configuration file either.
  for (const auto& started :
       {vexmo::ignore_openssl_configuration(), vexmo::release::forbid_core_dumps()}) {
    if (!started) {
      std::fputs(("vexmo-release: " + started.error() + "\n").c_str(), stderr);
      return 1;
    }
  }
  if (sodium_init() < 0) {
    std::fputs("vexmo-release: libsodium failed to start\n", stderr);
    return 1;
  }
  return vexmo::release::run(std::vector<std::string_view>(argv, argv + argc));
}
