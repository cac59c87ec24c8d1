/*
 * Checks a release the way an updater would take it, from the signed manifest down to the files
 * its payload installs, and puts a release's rollout and expiry into words. In verify_release each
 * step earns the next: the signature comes before the fields are read, the URL before a download,
 * the digest before unpacking, and the unpacked tree before the look inside the entries. The
 * payload travels as one open descriptor, so the digest, the unpacking and the content check read
 * the same file. Unpacking takes place in a scratch folder whose paths go into the updater's
 * settings, so that folder must outlive their use. Failures come back as text, and the first one
 * ends the check.
 */
#include "verify.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "checks.h"
#include "contents.h"
#include "install/install.h"
#include "keys.h"
#include "live.h"
#include "platform/files.h"
#include "text.h"
#include "tree_listing.h"

namespace vexmo::release {
namespace {

namespace fs = std::filesystem;

// A scratch folder removed with everything in it when the value ends.
class ScratchFolder {
 public:
  static std::expected<ScratchFolder, std::string> create() {
    // One error code serves both calls: if the temporary folder cannot be found, the empty path
    // makes canonical fail too, so a single test after them is enough.
    std::error_code error;
    // Without links: the staging folder is only made where the way to it holds none.
    const fs::path temporary = fs::canonical(fs::temp_directory_path(error), error);
    if (error) return std::unexpected("no folder for scratch files: " + error.message());
    // The payload is unpacked here, so nobody else may rename or replace what is made in it.
    if (auto checked = open_checked_folder(temporary, {}); !checked) {
      // The reason does not always say which folder it is about; when it does not, the path is
      // added here so that the user knows where to look.
      if (!names_a_folder(checked.error())) {
        return std::unexpected("cannot open the folder for scratch files " + temporary.string() +
                               ": " + checked.error());
      }
      return std::unexpected("the folder for scratch files will not do: " + checked.error() +
                             " \u2014 set TMPDIR to a folder only you can write, for example "
                             "mkdir -m 700 ~/tmp and TMPDIR=~/tmp");
    }
    // mkdtemp writes the chosen name over the X's in this very string, so it has to be a writable
    // buffer, and afterwards it holds the real path. The folder is made with access for its owner
    // alone.
    std::string pattern = (temporary / "vexmo-release-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected("cannot create a scratch folder: " + system_error_text(errno));
    }
    return ScratchFolder(pattern);
  }
  // The source is left with an empty path, which its destructor takes as nothing to remove.
  // Without the exchange, the value moved from on the way out of create() could delete the folder
  // still in use.
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    // A destructor has nobody to report to, so a failed removal is ignored and the folder is then
    // left behind.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // Settings whose staging folder and log lie in the scratch folder.
  [[nodiscard]] Settings settings() const {
    // Starts from the production settings and changes just the two paths, so whatever else the
    // updater's code reads from them is what clients use. verify_release then sets the host and
    // the keys on its copy.
    Settings settings = production_settings();
    settings.staging_dir = path_ / "Vexmo/Updater/staging";
    settings.log_file = path_ / "updater.log";
    return settings;
  }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The listing of the plugin folder open at `folder`; the error says why it has none.
std::expected<std::string, std::string> listing_of(int folder) {
  const auto reading = read_tree(folder);
  if (!reading) {
    return std::unexpected("the plugin folder has no tree listing: " + reading.error());
  }
  return format_listing(reading->entries);
}

// Unpacks the payload as the updater will and lists the plugin root it finds; with a version,
// the root must be that release's plugin folder. The listing is what an updater that installed
// it would find.
std::expected<std::string, std::string> unpacked_listing(const Settings& settings,
                                                         const Descriptor& payload,
                                                         std::optional<std::string_view> version) {
  // Runs again on the same folder when payload_of has already downloaded into it; the payload is
  // then read through its open descriptor, not looked up by name.
  const auto staging = prepare_staging(settings);
  if (!staging) return std::unexpected(staging.error().message());
  if (auto extracted = extract_payload(*staging, payload); !extracted) {
    return std::unexpected(extracted.error().message());
  }
  const auto root = find_plugin_root(*staging);
  if (!root) return std::unexpected(root.error().message());
  // tree_listing passes no version, since it lists whatever plugin the archive holds; the other
  // callers come through unpacked_tree, which passes one.
  if (version) {
    if (auto valid = validate_plugin_folder(root->folder, *version); !valid) {
      return std::unexpected(valid.error().message());
    }
  }
  return listing_of(root->folder.get());
}

// The release's `tree`: the digest of the listing of what the payload installs.
std::expected<std::string, std::string> unpacked_tree(const Settings& settings,
                                                      const Descriptor& payload,
                                                      std::string_view version) {
  const auto listing = unpacked_listing(settings, payload, version);
  if (!listing) return std::unexpected(listing.error());
  return listing_digest(*listing);
}

// The release from the manifest file or the download host, with the id of the key whose
// signature it carries; `ids` are those of the keys tried, in order.
std::expected<Verified, std::string> signed_release(const VerifyRequest& request,
                                                    const Settings& settings,
                                                    const std::vector<std::string>& ids) {
  // Starts as an empty text, not an error. Each branch below either fills it or returns, so it can
  // be read without a test at the verification.
  std::expected<std::string, std::string> text;
  if (request.manifest) {
    text = read_text_file(*request.manifest, kManifestCeiling);
    if (!text)
      return std::unexpected("reading " + request.manifest->string() + ": " + text.error());
  } else if (auto fetched = fetch_manifest_text(settings); fetched) {
    text = std::move(*fetched);
  } else {
    return std::unexpected(fetched.error().message());
  }
  auto verified = verify_manifest_naming_key(*text, request.public_key);
  if (verified) {
    // The key that matched may be any of the several in the request, so its id is worked out from
    // the key the verification names. The payload size stays empty until verify_release has
    // checked a payload.
    return Verified{.release = std::move(verified->release),
                    .key_id = key_id_of(verified->public_key).value_or(""),
                    .payload_size = std::nullopt};
  }
  std::string message = verified.error().message();
  // The expected ids help only when no key fits the signature; other errors pass unchanged. Ids A
  // and B are shown as "A or B".
  if (verified.error().kind() == ManifestError::Kind::BadSignature) {
    std::string any;
    for (const std::string& id : ids) any += (any.empty() ? "" : " or ") + id;
    message += " \u2014 expected a signature by key id " + any + " (" + request.key_source + ")";
  }
  return std::unexpected(std::move(message));
}

// The id of each key in the list; the error names an unusable one.
std::expected<std::vector<std::string>, std::string> key_ids(const VerifyRequest& request) {
  const std::vector<std::string> keys = split_public_keys(request.public_key);
  std::vector<std::string> ids;
  // With no keys at all the loop still runs once, on an empty text, so that a missing key is put
  // to key_id_of instead of passing as an empty list of ids.
  for (std::size_t i = 0; i < std::max<std::size_t>(keys.size(), 1); ++i) {
    const auto id = key_id_of(i < keys.size() ? keys[i] : "");
    if (!id) {
      // The position is given only when there is a choice: the second of three keys adds ", key 2
      // of 3,", a single key adds nothing.
      const std::string which = keys.size() > 1 ? ", key " + std::to_string(i + 1) + " of " +
                                                      std::to_string(keys.size()) + ","
                                                : "";
      return std::unexpected(request.key_source + which +
                             " is not a usable Ed25519 public key: " + id.error());
    }
    ids.push_back(*id);
  }
  return ids;
}

// The payload from its file or, for a fetch, from the URL the release names.
std::expected<OpenPayload, std::string> payload_of(const VerifyRequest& request,
                                                   const Settings& settings,
                                                   const Release& release) {
  // A payload file wins even when the manifest was fetched, so a local file can be checked against
  // what the host serves now.
  if (request.payload) return open_payload(*request.payload);
  const auto staging = prepare_staging(settings);
  if (!staging) return std::unexpected(staging.error().message());
  auto downloaded = download_payload(settings, *staging, release.url);
  if (!downloaded) return std::unexpected(downloaded.error().message());
  return OpenPayload{.file = std::move(downloaded->file),
                     .size = downloaded->size,
                     .sha256 = std::move(downloaded->sha256)};
}

constexpr std::size_t kEntryChunk = 64 * 1024;

// The archive is only read, so it is discarded rather than closed: nothing is written back, and
// the descriptor libzip took over is released.
struct ZipFree {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The archive's files and the folders above them, as the updater names them (libzip's names),
// with the index of each file's entry.
std::expected<std::vector<std::pair<PayloadItem, zip_uint64_t>>, std::string> archive_items(
    zip_t* archive) {
  std::vector<std::pair<PayloadItem, zip_uint64_t>> items;
  std::set<std::string, std::less<>> folders;
  // libzip counts entries in a signed type but takes an unsigned index, hence the cast.
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    // libzip marks in `valid` which fields it filled in; the name may be used only when its bit is
    // set.
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
      return std::unexpected("reading the payload: " + std::string(zip_strerror(archive)));
    }
    const std::string name = stat.name;
    // Everything below the top folder; the folders on the way count as folders of their own.
    const std::size_t top = name.find('/');
    // An entry with no slash lies outside a top folder and is left out. Every name listed below
    // therefore contains a slash, which check_payload_contents relies on when it cuts out the top
    // folder.
    if (top == std::string::npos) continue;
    std::string_view relative = std::string_view(name).substr(top + 1);
    const bool folder = relative.ends_with('/');
    if (folder) relative.remove_suffix(1);
    // Archives need not have entries for their folders, so each is derived from the paths.
    // "Top/a/b/c.txt" gives the folders "a" and "a/b" before the file "a/b/c.txt"; a folder found
    // this way carries the index of the entry that revealed it.
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1)) {
      const std::string above(relative.substr(0, slash));
      if (!folders.insert(above).second) continue;
      items.push_back(
          {{.shown = name.substr(0, top + 1) + above, .relative = above, .folder = true, .size = 0},
           index});
    }
    // The entry "Top/" leaves an empty name and is skipped. A folder is listed once, whether
    // implied or given by its own entry, but files with equal names are all kept so that the later
    // check for clashing names sees them.
    if (relative.empty() || (folder && !folders.insert(std::string(relative)).second)) continue;
    items.push_back({{.shown = folder ? name.substr(0, name.size() - 1) : name,
                      .relative = std::string(relative),
                      .folder = folder,
                      .size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0},
                     index});
  }
  return items;
}

// Hands the content of the archive's entry to `feed` in pieces, as libzip unpacks it.
ContentReader entry_reader(zip_t* archive, zip_uint64_t index) {
  // The reader holds the bare archive pointer, so it must be used while the archive is open. Each
  // piece is valid only during its call to `feed`, because the buffer is used again, and a piece
  // may end in the middle of a word.
  return [archive, index](const std::function<void(std::string_view)>& feed) {
    const std::unique_ptr<zip_file_t, EntryClose> file(zip_fopen_index(archive, index, 0));
    if (!file) return;
    std::string chunk(kEntryChunk, '\0');
    // If each read fills the buffer, an entry of 150,000 bytes arrives as 65,536, 65,536 and
    // 18,928 bytes.
    for (zip_int64_t got; (got = zip_fread(file.get(), chunk.data(), chunk.size())) > 0;) {
      feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
    // The entry may hold a secret, so the buffer is wiped before its memory is given back; a plain
    // memset could be optimized away.
    sodium_memzero(chunk.data(), chunk.size());
  };
}

}  // namespace

std::expected<void, std::string> check_payload_contents(const Descriptor& payload,
                                                        std::uint64_t size, std::string_view shown,
                                                        std::span<const std::string> allowed) {
  if (size > kPayloadCeiling) {
    return std::unexpected(std::string(shown) + " is " + mib(size) + "; clients download at most " +
                           mib(kPayloadCeiling));
  }
  // libzip takes over the descriptor it is given and closes it with the archive, so it gets a
  // duplicate and the caller's stays open. Both share one file position, so later reads of the
  // payload must not count on where it stands.
  const int copy = ::dup(payload.get());
  if (copy < 0) return std::unexpected("reading the payload: " + system_error_text(errno));
  int code = 0;
  const std::unique_ptr<zip_t, ZipFree> archive(zip_fdopen(copy, ZIP_RDONLY, &code));
  // When opening fails, libzip leaves the descriptor with the caller, so the duplicate has to be
  // closed here.
  if (!archive) {
    ::close(copy);
    return std::unexpected("reading the payload: libzip error " + std::to_string(code));
  }
  const auto listed = archive_items(archive.get());
  if (!listed) return std::unexpected(listed.error());
  std::vector<PayloadItem> items;
  for (const auto& [item, index] : *listed) items.push_back(item);
  // The declared sizes first: nothing is unpacked to look inside a payload too large to install.
  if (auto fits = check_unpacked_size(items, std::string(shown) + " unpacks to"); !fits) {
    return fits;
  }
  // Making a reader unpacks nothing; that happens only if check_item calls it. The first item
  // refused ends the check.
  for (const auto& [item, index] : *listed) {
    if (auto checked = check_item(item, entry_reader(archive.get(), index), allowed); !checked) {
      return checked;
    }
  }
  // The top folder with its slash, taken from the first item: "Top/a" gives "Top/". An archive
  // with no items has none.
  const std::string top =
      items.empty() ? "" : items.front().shown.substr(0, items.front().shown.find('/') + 1);
  return check_names_apart(items, top);
}

std::expected<OpenPayload, std::string> open_payload(const fs::path& path) {
  OpenPayload payload{
      .file = Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), .size = 0, .sha256 = {}};
  struct stat status {};
  // fstat is not reached when the open failed, so errno belongs to whichever call went wrong.
  if (!payload.file.is_open() || ::fstat(payload.file.get(), &status) != 0) {
    return std::unexpected("reading " + path.string() + ": " + system_error_text(errno));
  }
  auto digest = sha256_hex_of_file(payload.file);
  if (!digest) return std::unexpected("reading " + path.string() + ": " + digest.error());
  payload.size = static_cast<std::uint64_t>(status.st_size);
  payload.sha256 = std::move(*digest);
  return payload;
}

std::expected<std::string, std::string> check_payload_installs(const Descriptor& payload,
                                                               std::string_view version) {
  auto scratch = ScratchFolder::create();
  if (!scratch) return std::unexpected(scratch.error());
  return unpacked_tree(scratch->settings(), payload, version);
}

std::expected<std::string, std::string> tree_listing(const fs::path& path) {
  // A folder is the plugin root itself; links below it are refused, not followed.
  const Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (folder.is_open()) return listing_of(folder.get());
  // Only "not a folder" leads on to reading the path as an archive. Other failures, such as a
  // missing path, are reported here, while errno is still that of the open.
  if (errno != ENOTDIR)
    return std::unexpected("reading " + path.string() + ": " + system_error_text(errno));
  const auto payload = open_payload(path);
  if (!payload) return std::unexpected(payload.error());
  auto scratch = ScratchFolder::create();
  if (!scratch) return std::unexpected(scratch.error());
  return unpacked_listing(scratch->settings(), payload->file, std::nullopt);
}

std::expected<Verified, std::string> verify_release(const VerifyRequest& request) {
  // The keys come first, so an unusable one is reported before a folder is made or the host is
  // asked.
  const auto ids = key_ids(request);
  if (!ids) return std::unexpected(ids.error());
  auto scratch = ScratchFolder::create();
  if (!scratch) return std::unexpected(scratch.error());
  Settings settings = scratch->settings();
  settings.download_host = request.host;
  settings.manifest_public_key = request.public_key;
  if (request.trust_roots_pem) settings.trust_roots_pem = *request.trust_roots_pem;

  auto signed_by = signed_release(request, settings, *ids);
  if (!signed_by) return std::unexpected(signed_by.error());
  const Release* release = &signed_by->release;
  if (auto checked = check_release_version("version", release->version); !checked) {
    return std::unexpected(checked.error());
  }
  // An empty text means the release states no minimum, so there is nothing to check.
  if (!release->min_resolve_version.empty()) {
    if (auto checked = check_version("min_resolve_version", release->min_resolve_version);
        !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (auto checked = check_url(release->url, request.host); !checked) {
    return std::unexpected(checked.error());
  }
  // The expiry second itself counts as expired: with an expiry of 12:00:00, a check at 11:59:59
  // passes and one at 12:00:00 is refused. A manifest without an expiry passes.
  if (release->expires && request.now >= *release->expires) {
    return std::unexpected("the manifest expired at " + utc_time_text(*release->expires) +
                           ": updaters refuse to install " + release->version +
                           "; sign the release again");
  }

  Verified verified = std::move(*signed_by);
  // The move has emptied the release in signed_by, so the pointer must be set to its new place
  // before it is used again.
  release = &verified.release;
  // Only a manifest from a file is compared; a fetched one is itself what the host serves.
  if (request.manifest && request.compare_live) {
    const LiveHost live{.host = request.host,
                        .public_keys = request.public_key,
                        .trust_roots_pem = request.trust_roots_pem,
                        .option = "--fetch"};
    const auto served = check_follows_served(
        live, "version " + release->version + " of " + request.manifest->string(), *release);
    if (!served) return std::unexpected(served.error());
    verified.served = *served;
  }
  // A manifest file given without a payload ends here, with payload_size empty. In every other
  // case a payload is opened or downloaded.
  if (!request.payload && request.manifest) return verified;
  auto payload = payload_of(request, settings, *release);
  if (!payload) return std::unexpected(payload.error());
  const Payload digested{
      .file = std::move(payload->file), .size = payload->size, .sha256 = payload->sha256};
  // The digest is compared before anything is unpacked, so only bytes the signed manifest vouches
  // for reach the unpacking code.
  if (auto digest = verify_payload_digest(settings, digested, release->sha256); !digest) {
    return std::unexpected(digest.error().message());
  }
  const auto tree = unpacked_tree(settings, digested.file, release->version);
  if (!tree) return std::unexpected(tree.error());
  // A manifest may leave `tree` empty, and then there is nothing to compare; the payload has still
  // been unpacked and its plugin folder checked against the version.
  if (!release->tree.empty() && *tree != release->tree) {
    return std::unexpected("tree mismatch: manifest says " + release->tree +
                           ", the payload's plugin folder lists as " + *tree);
  }
  const std::string shown = request.payload ? request.payload->string() : release->url;
  if (auto contents = check_payload_contents(digested.file, digested.size, shown, request.allowed);
      !contents) {
    return std::unexpected(contents.error());
  }
  // Set only once every payload check has passed, so a size in the result means the payload was
  // checked in full.
  verified.payload_size = digested.size;
  return verified;
}

namespace {

// Below this, verify warns that the manifest needs signing again soon.
constexpr auto kExpiryWarning = std::chrono::days(7);

// Days begun count whole: a manifest signed for three days shows "in 3 days" for the whole
// first day.
std::string days_text(std::chrono::seconds left) {
  // Rounds up: two days and one second show as "in 3 days", exactly one day as "in 1 day".
  const auto days = std::chrono::ceil<std::chrono::days>(left).count();
  return "in " + std::to_string(days) + (days == 1 ? " day" : " days");
}

}  // namespace

std::string schedule_report(const Release& release, UtcTime now) {
  std::string report;
  if (release.rollout_hours) {
    // A release with rollout hours must also have its publishing time set, because it is read here
    // without a test.
    const UtcTime end = *release.published + std::chrono::hours(*release.rollout_hours);
    // The cast drops the fraction, so a share of 0.996 shows as 99% and the full 100% appears only
    // once the share reaches one.
    const int percent = static_cast<int>(rollout_share(release, now) * 100);
    const int hours = *release.rollout_hours;
    report += "rollout: over " + std::to_string(hours) + (hours == 1 ? " hour" : " hours") +
              ", from " + utc_time_text(*release.published) + " to " + utc_time_text(end) +
              "; the turn of " + std::to_string(percent) + "% of Macs has come\n";
  }
  if (release.expires) {
    const auto left = *release.expires - now;
    report += "expires: " + utc_time_text(*release.expires) + " (" + days_text(left) + ")\n";
    // Compares the exact time left, not the rounded days: at seven days precisely there is no
    // warning, while one second less still reads "in 7 days" but is followed by it.
    if (left < kExpiryWarning) {
      report +=
          "warning: fewer than seven days left; sign the release again and publish the new "
          "manifest before it expires\n";
    }
  }
  return report;
}

}  // namespace vexmo::release
