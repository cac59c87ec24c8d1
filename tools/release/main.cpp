// vexmo-release: the vendor's side of vexmo-updater. Makes the signing key, packs the plugin
// folder into a payload, signs the release manifest and verifies it as the updater will.

#include <sodium.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "checks.h"
#include "keys.h"
#include "options.h"
#include "pack.h"
#include "platform/https.h"
#include "sign.h"
#include "text.h"
#include "verify.h"

namespace vexmo::release {
namespace {

constexpr std::string_view kProgramHelp =
    "usage: vexmo-release COMMAND [OPTIONS]\n"
    "\n"
    "Makes and checks releases of the com.vexmo.resolve plugin for vexmo-updater.\n"
    "\n"
    "commands:\n"
    "  keygen      make the Ed25519 key pair that signs release manifests\n"
    "  public-key  print the public key and key id of a secret key\n"
    "  pack        build the payload archive from the plugin folder\n"
    "  sign        write the signed release manifest for a payload\n"
    "  verify      check a signed manifest and its payload as the updater does\n"
    "  tree        print the tree listing of a payload's plugin folder or of a plugin folder\n"
    "\n"
    "vexmo-release COMMAND --help describes each command; vexmo-release --version prints this\n"
    "program's version and the download host and key ids it was built with.\n";

constexpr std::string_view kKeygenHelp =
    "usage: vexmo-release keygen --secret-key FILE\n"
    "\n"
    "Makes an Ed25519 key pair, stores the secret key in FILE (created owner-only) and the public\n"
    "key in FILE.pub (an existing file is never replaced), and prints the public key, the value\n"
    "of the build setting VEXMO_MANIFEST_PUBLIC_KEY, with its key id.\n";

constexpr std::string_view kPublicKeyHelp =
    "usage: vexmo-release public-key --secret-key FILE\n"
    "\n"
    "Prints the public key that belongs to the secret key in FILE, and its key id.\n";

constexpr std::string_view kPackHelp =
    "usage: vexmo-release pack PLUGIN_FOLDER --version V -o payload.zip [--allow NAME]...\n"
    "                          [--force]\n"
    "\n"
    "Checks PLUGIN_FOLDER as the updater will (manifest.xml declares <Id>com.vexmo.resolve</Id>\n"
    "and <Version>V</Version>, main.js is present) and stores it as com.vexmo.resolve/ in a ZIP\n"
    "archive. Regular files and folders only: a symbolic link anywhere is refused, and so are\n"
    "version-control folders, .DS_Store and ._ files, secret keys (vexmo-release or PEM, in any\n"
    "file) and payload archives, two names that a Mac takes for one (differing only in case or\n"
    "Unicode normalisation), and files named like secrets (.env, .env.*, id_rsa, id_ed25519,\n"
    "*.p12, *.pfx, .netrc, .npmrc with an auth token) unless --allow gives their name or path.\n"
    "An existing -o file is never replaced without --force. The same folder always gives the\n"
    "same archive, byte for byte. Prints the number of files and the archive's size and SHA-256.\n";

constexpr std::string_view kSignHelp =
    "usage: vexmo-release sign --secret-key FILE --version V --url URL --payload payload.zip\n"
    "                          [--host HOST [--other-host]] [--other-key] [--notes TEXT]\n"
    "                          [--min-resolve-version V] [--rollout-hours N]\n"
    "                          [--expires-in DAYS] [--will-resign] [--allow NAME]...\n"
    "                          [--live [--trust-roots FILE]] [-o manifest.json]\n"
    "       vexmo-release sign --secret-key FILE --resign LIVE.json --expires-in DAYS\n"
    "                          [--host HOST [--other-host]] [--other-key] [--will-resign]\n"
    "                          [--live [--trust-roots FILE]] [-o manifest.json]\n"
    "\n"
    "Checks the payload as pack checks a plugin folder, with the same words (--allow as for\n"
    "pack), unpacks and checks it as the updater will, computes its SHA-256 and its plugin\n"
    "folder's tree (see vexmo-release tree), signs the release description and writes the\n"
    "manifest to be served as /resolve/manifest.json (standard output without -o). URL is where\n"
    "the download host serves the payload and must begin with https://HOST/, HOST being the\n"
    "download host this vexmo-release was built with; --host names another one only together\n"
    "with --other-host. FILE must be yours and open to nobody else, and\n"
    "its public key one this vexmo-release was built with (--other-key: updaters built with\n"
    "another key). --live reads the manifest https://HOST/ serves now, checked with every key\n"
    "the build holds, and refuses a version that is not newer (--trust-roots: a PEM file instead\n"
    "of the build's roots, for a rehearsal).\n"
    "The signed release holds version, url, sha256, tree, notes and min_resolve_version, and with\n"
    "--rollout-hours N (1 to 720) published (now) and rollout_hours: the release reaches every\n"
    "Mac within N hours of now, each Mac taking its own turn. --expires-in DAYS (1 to 3650)\n"
    "sets expires: updaters refuse the manifest DAYS days from now, so it must be signed again\n"
    "before then. A window that ends after the expiry is refused unless --will-resign says you\n"
    "will sign it again in time.\n"
    "--resign LIVE.json signs again the release of the manifest LIVE.json, as published: its\n"
    "version, url, sha256, notes, min_resolve_version, published and rollout_hours unchanged,\n"
    "with the new expiry of --expires-in. With --live the host must serve that release.\n"
    "Prints what it signed and where to upload each file (on standard error without -o).\n";

constexpr std::string_view kVerifyHelp =
    "usage: vexmo-release verify --manifest manifest.json [--payload payload.zip]\n"
    "                            [--public-key KEY] [--host HOST [--other-host]]\n"
    "                            [--allow NAME]...\n"
    "       vexmo-release verify --fetch [--manifest manifest.json [--payload payload.zip]]\n"
    "                            [--public-key KEY] [--host HOST [--other-host]]\n"
    "                            [--trust-roots FILE] [--allow NAME]...\n"
    "\n"
    "Verifies a signed manifest exactly as the updater does, with KEY (44 characters of base64,\n"
    "or several separated by commas; by default the keys this vexmo-release was built with), and\n"
    "checks its version and URL as clients will read them. With --payload it also checks the\n"
    "payload's SHA-256, that it unpacks into the plugin folder of that version, and what pack\n"
    "checks (--allow as for pack). --fetch takes the manifest and the payload\n"
    "from https://HOST/ with the updater's own HTTPS client, limits and trust roots "
    "(--trust-roots:\n"
    "a PEM file instead, for a rehearsal with a test CA). --fetch with --manifest checks the file\n"
    "instead and refuses it unless its version is newer than the one the host serves now, or it\n"
    "is that release signed again with a later expiry (sign --resign).\n"
    "Prints \"verified: VERSION -> URL\", the id of the key that signed it, the rollout window\n"
    "with the share of Macs whose turn has come, and the expiry, with a warning when fewer than\n"
    "seven days are left; an expired manifest is refused. The updater's own log lines go to\n"
    "standard error.\n";

constexpr std::string_view kTreeHelp =
    "usage: vexmo-release tree PAYLOAD.zip|FOLDER\n"
    "\n"
    "Prints the tree listing of the plugin folder that PAYLOAD.zip installs (unpacked as the\n"
    "updater unpacks it), or of FOLDER, a plugin folder such as an installed com.vexmo.resolve:\n"
    "one line per folder (\"D PATH\") and regular file (\"F SIZE SHA256 PATH\") below it, sorted\n"
    "by the bytes of their paths, the top-level WorkflowIntegration.node left out. The SHA-256\n"
    "of these lines is the `tree` that sign puts in the release and that updaters check an\n"
    "installed plugin of that version against. A link, a FIFO or device, or a name holding a\n"
    "control character is refused: such a folder matches no listing.\n";

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

using Result = std::expected<void, std::string>;

std::string key_lines(std::string_view public_key, std::string_view id) {
  return "public key: " + std::string(public_key) + "\nkey id: " + std::string(id) + "\n";
}

Result keygen(const Options& options) {
  const auto path = options.require("--secret-key");
  if (!path) return std::unexpected(path.error());
  const auto public_key = generate_key_pair(*path);
  if (!public_key) return std::unexpected(public_key.error());
  write_out(stdout, key_lines(*public_key, *key_id_of(*public_key)) + "secret key: " + *path +
                        " (mode 0600; never share it)\npublic key file: " +
                        public_key_path(*path).string() + "\n");
  return {};
}

Result public_key(const Options& options) {
  const auto path = options.require("--secret-key");
  if (!path) return std::unexpected(path.error());
  const auto secret = read_secret_key(*path);
  if (!secret) return std::unexpected(secret.error());
  write_out(stdout, key_lines(public_key_base64(*secret), key_id(*secret)));
  return {};
}

Result pack(const Options& options) {
  const auto version = options.require("--version");
  if (!version) return std::unexpected(version.error());
  const auto output = options.require("-o");
  if (!output) return std::unexpected(output.error());
  if (options.positional.empty()) return std::unexpected("PLUGIN_FOLDER is required");
  const PackOptions pack_options{.allowed = options.all("--allow"),
                                 .force = options.has("--force")};
  const auto packed = pack_plugin(options.positional.front(), *version, *output, pack_options);
  if (!packed) return std::unexpected(packed.error());
  write_out(stdout, "packed " + std::to_string(packed->files) + " files into " + *output + ": " +
                        std::to_string(packed->size) + " bytes, sha256 " + packed->sha256 + "\n");
  return {};
}

// The download host of the clients: the build's own, or --host when --other-host says that the
// clients are built for another one.
std::expected<std::string, std::string> clients_host(const Options& options) {
  const std::string built(build::download_host);
  const auto host = options.get("--host");
  if (!host) {
    if (options.has("--other-host")) return std::unexpected("--other-host needs --host");
    return built;
  }
  if (auto checked = check_host(*host); !checked) {
    return std::unexpected(checked.error());
  }
  if (*host != built && !options.has("--other-host")) {
    return std::unexpected("--host " + *host + " is not " + built +
                           ", the host this vexmo-release was built with, so every updater "
                           "built from this tree would refuse the release; add --other-host if "
                           "your updaters are built for " +
                           *host);
  }
  return *host;
}

// The PEM file of --trust-roots, or nothing for the build's own roots.
std::expected<std::optional<std::string>, std::string> trust_roots(const Options& options) {
  const auto roots = options.get("--trust-roots");
  if (!roots) return std::nullopt;
  auto pem = read_text_file(*roots, kManifestCeiling);
  if (!pem) return std::unexpected("reading " + *roots + ": " + pem.error());
  return std::move(*pem);
}

Result write_file(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    return std::unexpected("cannot create " + path + ": " + system_error_text(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int error = errno;
  if (std::fclose(file) != 0 || !written) {
    return std::unexpected("writing " + path + ": " + system_error_text(written ? errno : error));
  }
  return {};
}

// The options that state a release, which --resign takes from the manifest it signs again.
constexpr std::string_view kStatedOnly[] = {
    "--version",       "--url",  "--payload", "--notes", "--min-resolve-version",
    "--rollout-hours", "--allow"};

Result sign(const Options& options) {
  const auto resign = options.get("--resign");
  const std::vector<std::string_view> required =
      resign ? std::vector<std::string_view>{"--secret-key", "--expires-in"}
             : std::vector<std::string_view>{"--secret-key", "--version", "--url", "--payload"};
  for (const std::string_view name : required) {
    if (const auto value = options.require(name); !value) return std::unexpected(value.error());
  }
  for (const std::string_view name : kStatedOnly) {
    if (resign && (options.get(name) || !options.all(name).empty())) {
      return std::unexpected(std::string(name) +
                             " does not go with --resign, which signs the "
                             "release of " +
                             *resign + " again as it stands");
    }
  }
  if (options.get("--trust-roots") && !options.has("--live")) {
    return std::unexpected("--trust-roots needs --live");
  }
  const auto host = clients_host(options);
  if (!host) return std::unexpected(host.error());
  const auto roots = trust_roots(options);
  if (!roots) return std::unexpected(roots.error());
  ReleaseRequest request{
      .version = options.get("--version").value_or(""),
      .url = options.get("--url").value_or(""),
      .host = *host,
      .notes = options.get("--notes").value_or(""),
      .min_resolve_version = options.get("--min-resolve-version").value_or(""),
      .payload = options.get("--payload").value_or(""),
      .secret_key = *options.get("--secret-key"),
      .other_key = options.has("--other-key"),
      .live = options.has("--live"),
      .trust_roots_pem = *roots,
      .allowed = options.all("--allow"),
      .resign = resign ? std::optional<std::filesystem::path>(*resign) : std::nullopt,
      .rollout_hours = options.get("--rollout-hours"),
      .expires_in_days = options.get("--expires-in"),
      .will_resign = options.has("--will-resign")};
  const auto signed_release = sign_release(request);
  if (!signed_release) return std::unexpected(signed_release.error());
  const auto output = options.get("-o");
  if (output) {
    if (auto written = write_file(*output, signed_release->manifest); !written) return written;
  } else {
    write_out(stdout, signed_release->manifest);
    if (std::ferror(stdout)) return std::unexpected("writing standard output failed");
  }
  const Release& release = signed_release->release;
  std::string report = "signed " + release.version + (resign ? " again" : "") + " with key id " +
                       signed_release->key_id + "\n" + signed_release->served.value_or("");
  if (signed_release->payload_size) {
    report += "payload: " + request.payload.string() + ", " +
              std::to_string(*signed_release->payload_size) + " bytes, sha256 " + release.sha256 +
              "\nupload " + request.payload.string() + " to " + release.url + "\nthen ";
  } else {
    report += "the payload stays at " + release.url + "\nupload ";
  }
  report += output.value_or("the manifest") + " to https://" + *host + "/resolve/manifest.json\n" +
            schedule_report(release, request.now);
  write_out(output ? stdout : stderr, report);
  return {};
}

Result verify(const Options& options) {
  const auto manifest = options.get("--manifest");
  const bool fetch = options.has("--fetch");
  if (!manifest && !fetch) return std::unexpected("give --manifest FILE or --fetch");
  if (!manifest && options.get("--payload")) {
    return std::unexpected("--payload goes with --manifest; --fetch downloads the payload");
  }
  if (!fetch && options.get("--trust-roots")) return std::unexpected("--trust-roots needs --fetch");
  const auto host = clients_host(options);
  if (!host) return std::unexpected(host.error());
  const auto roots = trust_roots(options);
  if (!roots) return std::unexpected(roots.error());

  VerifyRequest request{.public_key = std::string(build::manifest_public_key),
                        .key_source = "the key this vexmo-release was built with",
                        .host = *host,
                        .manifest = manifest,
                        .payload = options.get("--payload"),
                        .trust_roots_pem = *roots,
                        .compare_live = fetch,
                        .allowed = options.all("--allow")};
  if (const auto key = options.get("--public-key")) {
    // Whitespace goes, as the build setting drops it: "KEY1, KEY2" is a list of two.
    request.public_key = *key;
    std::erase_if(request.public_key, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
    request.key_source = "--public-key";
  } else if (request.public_key.empty()) {
    return std::unexpected(
        "this vexmo-release was built without VEXMO_MANIFEST_PUBLIC_KEY; give --public-key");
  }
  const auto verified = verify_release(request);
  if (!verified) return std::unexpected(verified.error());
  std::string report = "verified: " + verified->release.version + " -> " + verified->release.url +
                       "\nkey id: " + verified->key_id + "\n" + verified->served.value_or("");
  if (verified->payload_size) {
    report += "payload: " + std::to_string(*verified->payload_size) + " bytes, sha256 " +
              verified->release.sha256 + ", unpacks as the updater will\n";
  }
  report += schedule_report(verified->release, request.now);
  write_out(stdout, report);
  return {};
}

Result tree(const Options& options) {
  if (options.positional.empty()) return std::unexpected("PAYLOAD.zip or FOLDER is required");
  const auto listing = tree_listing(options.positional.front());
  if (!listing) return std::unexpected(listing.error());
  write_out(stdout, *listing);
  if (std::ferror(stdout)) return std::unexpected("writing standard output failed");
  return {};
}

// This program's version and what it was built with: the host and the key ids its checks use.
std::string version_text() {
  std::string text = "vexmo-release " VEXMO_RELEASE_VERSION "\ndownload host: " +
                     std::string(build::download_host) + "\n";
  const auto keys = built_in_public_keys();
  if (keys.empty()) text += "key id: (none: built without VEXMO_MANIFEST_PUBLIC_KEY)\n";
  for (const std::string& key : keys) {
    text += "key id: " + key_id_of(key).value_or("(unreadable key " + key + ")") + "\n";
  }
  return text;
}

struct Command {
  std::string_view name;
  std::string_view help;
  std::vector<std::string_view> options;  // each takes a value
  std::vector<std::string_view> repeatable;
  std::vector<std::string_view> flags;
  std::size_t positional;
  Result (*run)(const Options&);
};

const Command kCommands[] = {
    {"keygen", kKeygenHelp, {"--secret-key"}, {}, {}, 0, keygen},
    {"public-key", kPublicKeyHelp, {"--secret-key"}, {}, {}, 0, public_key},
    {"pack", kPackHelp, {"--version", "-o"}, {"--allow"}, {"--force"}, 1, pack},
    {"sign",
     kSignHelp,
     {"--secret-key", "--version", "--url", "--payload", "--host", "--notes",
      "--min-resolve-version", "--rollout-hours", "--expires-in", "--trust-roots", "--resign",
      "-o"},
     {"--allow"},
     {"--other-host", "--other-key", "--live", "--will-resign"},
     0,
     sign},
    {"verify",
     kVerifyHelp,
     {"--manifest", "--payload", "--public-key", "--host", "--trust-roots"},
     {"--allow"},
     {"--fetch", "--other-host"},
     0,
     verify},
    {"tree", kTreeHelp, {}, {}, {}, 1, tree},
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
  if (name == "--version") {
    write_out(stdout, version_text());
    return 0;
  }
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    const auto options = parse_options(name, std::span(args).subspan(2),
                                       {.single = command.options,
                                        .repeatable = command.repeatable,
                                        .flags = command.flags,
                                        .max_positional = command.positional});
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
