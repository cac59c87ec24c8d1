#include "pack.h"

#include <fcntl.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "checks.h"
#include "install/install.h"
#include "names.h"
#include "plugin.h"
#include "secrets.h"
#include "text.h"

namespace vexmo::release {
namespace {

namespace fs = std::filesystem;

// Every entry carries 1980-01-01 00:00 (the first DOS date) and fixed Unix modes, so the
// archive depends on names and contents only.
constexpr zip_uint16_t kFixedDosTime = 0;
constexpr zip_uint16_t kFixedDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint32_t kFileAttributes = 0100644u << 16;
constexpr zip_uint32_t kFolderAttributes = (040755u << 16) | 0x10;  // 0x10: MS-DOS directory
constexpr zip_int32_t kDeflateLevel = 9;

struct Entry {
  std::string name;  // as stored: "com.vexmo.resolve/...", folders ending in "/"
  fs::path source;   // empty for folders
};

struct SizedFile {
  std::uint64_t size;
  std::string path;
};

struct Listing {
  std::vector<Entry> entries;
  std::vector<SizedFile> files;
  std::uint64_t total_size = 0;
};

constexpr std::string_view kVersionControlFolders[] = {".git", ".svn", ".hg", ".bzr", "CVS"};
constexpr std::size_t kLargestNamed = 3;
constexpr double kMiB = 1024.0 * 1024.0;

std::string mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  return text;
}

// The first bytes of the file, as many as it has up to `count`; empty when it cannot be read.
std::string file_start(const fs::path& path, std::size_t count) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  std::string bytes(count, '\0');
  const ssize_t got = file.is_open() ? ::pread(file.get(), bytes.data(), count, 0) : -1;
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

// A payload archive begins with a local header (30 bytes) whose name is the plugin's folder.
bool is_payload_archive(const fs::path& path) {
  constexpr std::size_t kLocalHeaderSize = 30;
  const std::string top = std::string(kPluginId) + "/";
  const std::string start = file_start(path, kLocalHeaderSize + top.size());
  return start.starts_with("PK\x03\x04") && start.size() == kLocalHeaderSize + top.size() &&
         start.substr(kLocalHeaderSize) == top;
}

// What a file or folder is when it has no place in a plugin, or nothing.
std::optional<std::string_view> stray(const fs::path& path, const fs::file_status& status) {
  const std::string name = path.filename().string();
  if (fs::is_directory(status)) {
    if (std::ranges::find(kVersionControlFolders, name) != std::end(kVersionControlFolders)) {
      return "a version-control folder";
    }
    return std::nullopt;
  }
  if (name == ".DS_Store") return "a Finder .DS_Store file";
  if (name.starts_with("._")) return "an AppleDouble ._ file";
  if (!fs::is_regular_file(status)) return std::nullopt;
  if (const auto secret = secret_key_in(path)) return secret;
  if (is_payload_archive(path)) return "a payload archive";
  return std::nullopt;
}

// The largest files of the listing, for a message about a size limit.
std::string largest_files(std::vector<SizedFile> files) {
  std::ranges::sort(files, std::ranges::greater(), &SizedFile::size);
  std::string text;
  for (std::size_t i = 0; i < std::min(files.size(), kLargestNamed); ++i) {
    text += (i == 0 ? " \u2014 largest: " : ", ") + files[i].path + " (" + mib(files[i].size) + ")";
  }
  return text;
}

std::expected<void, std::string> check_name(const fs::path& path) {
  const std::string name = path.filename().string();
  // A name that is not UTF-8 would reach clients as code page 437, another name.
  if (find_invalid_utf8(name)) {
    return std::unexpected(decode_utf8_lossy(path.string()) + ": name is not valid UTF-8");
  }
  // Clients read a name ending in a backslash as a folder.
  if (name.find('\\') != std::string::npos) {
    return std::unexpected(path.string() + ": a backslash is not allowed in a payload name");
  }
  return {};
}

// Walks the folder without following links. Names come from the folder listing, so no stored
// name can be absolute or hold "." or "..".
std::expected<Listing, std::string> list_folder(const fs::path& folder) {
  Listing listing;
  const std::string top = std::string(kPluginId) + "/";
  listing.entries.push_back({top, {}});
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::path& path = walk->path();
    if (auto named = check_name(path); !named) return std::unexpected(named.error());
    const std::string name = top + path.lexically_relative(folder).generic_string();
    const fs::file_status status = walk->symlink_status(error);
    if (error) break;
    if (fs::is_symlink(status)) {
      return std::unexpected(path.string() +
                             " is a symbolic link; a payload holds regular files and folders only");
    }
    const std::uint64_t size = fs::is_regular_file(status) ? walk->file_size(error) : 0;
    if (error) break;
    if (const auto what = stray(path, status)) {
      return std::unexpected(path.string() + " is " + std::string(*what) +
                             "; a payload holds the plugin alone");
    }
    if (fs::is_directory(status)) {
      listing.entries.push_back({name + "/", {}});
    } else if (fs::is_regular_file(status)) {
      listing.total_size += size;
      listing.files.push_back({size, path.string()});
      listing.entries.push_back({name, path});
    } else {
      return std::unexpected(path.string() +
                             " is not a regular file or folder; a payload holds nothing else");
    }
  }
  if (error) return std::unexpected("reading " + folder.string() + ": " + error.message());
  std::ranges::sort(listing.entries, {}, &Entry::name);
  return listing;
}

// Refuses two names that a Mac's disk takes for one: there the later entry would replace the
// earlier, and the plugin would not be the folder that was packed.
std::expected<void, std::string> check_names_apart(const Listing& listing, const fs::path& folder) {
  const std::string top = std::string(kPluginId) + "/";
  std::vector<std::string> names;
  for (const Entry& entry : listing.entries) names.push_back(entry.name.substr(top.size()));
  const auto same = same_on_a_mac(names);
  if (same.empty()) return {};
  const auto& [first, second] = same.front();
  return std::unexpected((folder / first).string() + " and " + (folder / second).string() +
                         " are one name on a Mac, whose disk ignores case and Unicode "
                         "normalisation: one would replace the other \u2014 rename one of them");
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::expected<void, std::string> add_entry(zip_t* archive, const Entry& entry) {
  zip_int64_t index = -1;
  zip_uint32_t attributes = kFolderAttributes;
  if (entry.source.empty()) {
    index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
  } else {
    attributes = kFileAttributes;
    zip_source_t* source = zip_source_file(archive, entry.source.c_str(), 0, -1);
    if (source != nullptr) {
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
    }
  }
  const bool stored =
      index >= 0 &&
      (entry.source.empty() || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                                        ZIP_CM_DEFLATE, kDeflateLevel) == 0) &&
      zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), kFixedDosTime, kFixedDosDate,
                           0) == 0 &&
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       attributes) == 0;
  if (!stored) return std::unexpected("adding " + entry.name + ": " + zip_strerror(archive));
  return {};
}

std::expected<void, std::string> write_archive(const Listing& listing, const fs::path& output) {
  int code = 0;
  zip_t* archive = zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    return std::unexpected("cannot create " + output.string() + ": " + zip_error_text(code));
  }
  for (const Entry& entry : listing.entries) {
    if (auto added = add_entry(archive, entry); !added) {
      zip_discard(archive);
      return added;
    }
  }
  // libzip writes a temporary file beside the output and renames it into place here.
  if (zip_close(archive) != 0) {
    std::string text = "writing " + output.string() + ": " + zip_strerror(archive);
    zip_discard(archive);
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace

std::expected<Packed, std::string> pack_plugin(const fs::path& folder, std::string_view version,
                                               const fs::path& output) {
  if (auto checked = check_release_version("--version", version); !checked) {
    return std::unexpected(checked.error());
  }
  std::error_code error;
  if (!fs::is_directory(folder, error))
    return std::unexpected(folder.string() + " is not a folder");
  const fs::path inside =
      fs::weakly_canonical(output, error).lexically_relative(fs::weakly_canonical(folder, error));
  if (!error && !inside.empty() && *inside.begin() != "..") {
    return std::unexpected(output.string() +
                           " is inside the plugin folder; write the payload elsewhere");
  }
  const Descriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) return std::unexpected(folder.string() + ": " + system_error_text(errno));
  if (auto valid = validate_plugin_folder(root, version); !valid) {
    return std::unexpected(valid.error().message());
  }
  const auto listing = list_folder(folder);
  if (!listing) return std::unexpected(listing.error());
  if (auto apart = check_names_apart(*listing, folder); !apart) {
    return std::unexpected(apart.error());
  }
  if (listing->total_size > kExpansionCeiling) {
    return std::unexpected("the plugin folder holds " + mib(listing->total_size) +
                           "; clients unpack at most " + mib(kExpansionCeiling) +
                           largest_files(listing->files));
  }
  if (auto written = write_archive(*listing, output); !written) {
    return std::unexpected(written.error());
  }

  Packed packed{.files = listing->files.size(), .size = 0, .sha256 = {}};
  packed.size = fs::file_size(output, error);
  if (error) return std::unexpected("reading " + output.string() + ": " + error.message());
  if (packed.size > kPayloadCeiling) {
    fs::remove(output, error);
    return std::unexpected(output.string() + " would be " + mib(packed.size) +
                           "; clients download at most " + mib(kPayloadCeiling) +
                           largest_files(listing->files) + "; it was removed");
  }
  auto digest = sha256_hex_of_file(output);
  if (!digest) return std::unexpected("reading " + output.string() + ": " + digest.error());
  packed.sha256 = std::move(*digest);
  return packed;
}

}  // namespace vexmo::release
