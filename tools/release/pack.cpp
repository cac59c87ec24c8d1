#include "pack.h"

#include <fcntl.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "install/install.h"
#include "cycle.h"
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
  std::uint64_t total_size = 0;
};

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
    if (fs::is_directory(status)) {
      listing.entries.push_back({name + "/", {}});
    } else if (fs::is_regular_file(status)) {
      listing.total_size += walk->file_size(error);
      if (error) break;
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

std::expected<void, std::string> check_version(std::string_view version) {
  if (!is_newer(version, "0.0.0")) {
    return std::unexpected("version " + std::string(version) +
                           " does not order after 0.0.0; no client would install it");
  }
  return {};
}

std::expected<void, std::string> pack_plugin(const fs::path& folder, std::string_view version,
                                             const fs::path& output) {
  if (auto checked = check_version(version); !checked) return checked;
  std::error_code error;
  if (!fs::is_directory(folder, error))
    return std::unexpected(folder.string() + " is not a folder");
  const Descriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) return std::unexpected(folder.string() + ": " + system_error_text(errno));
  if (auto valid = validate_plugin_folder(root, version); !valid) {
    return std::unexpected(valid.error().message());
  }
  const auto listing = list_folder(folder);
  if (!listing) return std::unexpected(listing.error());
  if (listing->total_size > kExpansionCeiling) {
    return std::unexpected("the plugin folder holds more than " +
                           std::to_string(kExpansionCeiling) +
                           " bytes; clients refuse to unpack it");
  }
  if (auto written = write_archive(*listing, output); !written) return written;

  const std::uint64_t size = fs::file_size(output, error);
  if (!error && size > kPayloadCeiling) {
    fs::remove(output, error);
    return std::unexpected(output.string() + " would be larger than the " +
                           std::to_string(kPayloadCeiling) +
                           " bytes clients download; it was removed");
  }
  return {};
}

}  // namespace vexmo::release
