#include "pack.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "checks.h"
#include "contents.h"
#include "install/install.h"
#include "plugin.h"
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

struct Listing {
  std::vector<Entry> entries;
  std::vector<PayloadItem> items;  // the files and folders below the top
};

constexpr std::size_t kChunkSize = 64 * 1024;

// Reads a file of the folder in pieces, without following a link or waiting on a FIFO; a file
// that cannot be read gives nothing (packing it fails on its own).
ContentReader file_reader(const fs::path& path) {
  return [path](const std::function<void(std::string_view)>& feed) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.is_open()) return;
    std::string chunk(kChunkSize, '\0');
    for (;;) {
      const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
    sodium_memzero(chunk.data(), chunk.size());
  };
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

// Walks the folder without following links, checking each file and folder as it goes. Names
// come from the folder listing, so no stored name can be absolute or hold "." or "..".
std::expected<Listing, std::string> list_folder(const fs::path& folder,
                                                std::span<const std::string> allowed) {
  Listing listing;
  const std::string top = std::string(kPluginId) + "/";
  listing.entries.push_back({top, {}});
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::path& path = walk->path();
    if (auto named = check_name(path); !named) return std::unexpected(named.error());
    const std::string relative = path.lexically_relative(folder).generic_string();
    const fs::file_status status = walk->symlink_status(error);
    if (error) break;
    if (fs::is_symlink(status)) {
      return std::unexpected(path.string() +
                             " is a symbolic link; a payload holds regular files and folders only");
    }
    const bool regular = fs::is_regular_file(status);
    if (!regular && !fs::is_directory(status)) {
      return std::unexpected(path.string() +
                             " is not a regular file or folder; a payload holds nothing else");
    }
    const PayloadItem item{.shown = path.string(),
                           .relative = relative,
                           .folder = !regular,
                           .size = regular ? walk->file_size(error) : 0};
    if (error) break;
    if (auto checked = check_item(item, file_reader(path), allowed); !checked) {
      return std::unexpected(checked.error());
    }
    listing.entries.push_back({top + relative + (regular ? "" : "/"), regular ? path : fs::path()});
    listing.items.push_back(item);
  }
  if (error) return std::unexpected("reading " + folder.string() + ": " + error.message());
  std::ranges::sort(listing.entries, {}, &Entry::name);
  std::ranges::sort(listing.items, {}, &PayloadItem::relative);
  return listing;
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
                                               const fs::path& output, const PackOptions& options) {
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
  // An earlier payload at the same name may be signed and published already.
  if (!options.force && fs::symlink_status(output, error).type() != fs::file_type::not_found) {
    return std::unexpected(output.string() +
                           " already exists; refusing to overwrite it \u2014 give another -o, or "
                           "add --force to replace it");
  }
  const Descriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) return std::unexpected(folder.string() + ": " + system_error_text(errno));
  if (auto valid = validate_plugin_folder(root, version); !valid) {
    return std::unexpected(valid.error().message());
  }
  const auto listing = list_folder(folder, options.allowed);
  if (!listing) return std::unexpected(listing.error());
  if (auto apart = check_names_apart(listing->items, (folder / "").string()); !apart) {
    return std::unexpected(apart.error());
  }
  if (auto fits = check_unpacked_size(listing->items, "the plugin folder holds"); !fits) {
    return std::unexpected(fits.error());
  }
  if (auto written = write_archive(*listing, output); !written) {
    return std::unexpected(written.error());
  }

  const auto files = std::ranges::count(listing->items, false, &PayloadItem::folder);
  Packed packed{.files = static_cast<std::uint64_t>(files), .size = 0, .sha256 = {}};
  packed.size = fs::file_size(output, error);
  if (error) return std::unexpected("reading " + output.string() + ": " + error.message());
  if (packed.size > kPayloadCeiling) {
    fs::remove(output, error);
    return std::unexpected(output.string() + " would be " + mib(packed.size) +
                           "; clients download at most " + mib(kPayloadCeiling) +
                           largest_files(listing->items) + "; it was removed");
  }
  auto digest = sha256_hex_of_file(output);
  if (!digest) return std::unexpected("reading " + output.string() + ": " + digest.error());
  packed.sha256 = std::move(*digest);
  return packed;
}

}  // namespace vexmo::release
