#include "support/zip_builder.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "install/stored_names.h"

namespace vexmo::test {
namespace {

constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("zip builder: " + what);
}

std::uint64_t get(const std::string& bytes, std::size_t at, int width) {
  if (at + static_cast<std::size_t>(width) > bytes.size()) fail("read past the end");
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

void put(std::string& bytes, std::size_t at, int width, std::uint64_t value) {
  if (at + static_cast<std::size_t>(width) > bytes.size()) fail("write past the end");
  for (int i = 0; i < width; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

std::string little_endian(int width, std::uint64_t value) {
  std::string bytes(static_cast<std::size_t>(width), '\0');
  put(bytes, 0, width, value);
  return bytes;
}

std::size_t end_record(const std::string& archive) {
  if (archive.size() < 22) fail("archive too short");
  for (std::size_t at = archive.size() - 22;; --at) {
    if (get(archive, at, 4) == kEndSignature) return at;
    if (at == 0) fail("no end of central directory record");
  }
}

// Where the central directory header and the local header of entry `index` start.
struct Headers {
  std::size_t central;
  std::size_t local;
};

Headers headers(const std::string& archive, std::size_t index) {
  std::size_t at = static_cast<std::size_t>(get(archive, end_record(archive) + 16, 4));
  for (std::size_t i = 0;; ++i) {
    if (get(archive, at, 4) != kCentralSignature) fail("no such entry");
    if (i == index) break;
    at += kCentralHeaderSize + get(archive, at + 28, 2) + get(archive, at + 30, 2) +
          get(archive, at + 32, 2);
  }
  const auto local = static_cast<std::size_t>(get(archive, at + 42, 4));
  if (get(archive, local, 4) != kLocalSignature) fail("no local header");
  return {at, local};
}

}  // namespace

std::string build_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) fail(zip_error_strerror(&error));
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) fail(zip_error_strerror(&error));
  zip_source_keep(buffer);

  for (const auto& entry : entries) {
    zip_source_t* content =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_flags_t encoding = entry.cp437_name ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_GUESS;
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), content, encoding);
    if (index < 0) fail(zip_strerror(archive));
    const auto position = static_cast<zip_uint64_t>(index);
    const zip_int32_t method =
        entry.method == ZipEntry::Method::Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (zip_set_file_compression(archive, position, method, 0) != 0) fail(zip_strerror(archive));
    if (entry.unix_mode &&
        zip_file_set_external_attributes(archive, position, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(*entry.unix_mode) << 16) != 0) {
      fail(zip_strerror(archive));
    }
  }
  if (zip_close(archive) != 0) fail(zip_strerror(archive));

  std::string bytes;
  zip_stat_t status;
  if (zip_source_stat(buffer, &status) != 0 || zip_source_open(buffer) != 0) fail("reopen");
  bytes.resize(status.size);
  if (zip_source_read(buffer, bytes.data(), bytes.size()) !=
      static_cast<zip_int64_t>(status.size)) {
    fail("read back");
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::filesystem::create_directories(path.parent_path());
  const std::string bytes = build_zip(entries);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path.string());
}

// Compressed as libzip reads the content, so that it is never held in memory whole.
std::string zip_of_zeros(const std::filesystem::path& path, const ZeroEntries& entries) {
  struct Zeros {
    std::uint64_t size;
    std::uint64_t left = 0;
  };
  const auto source = [](void* state, void* data, zip_uint64_t length,
                         zip_source_cmd_t command) -> zip_int64_t {
    auto& zeros = *static_cast<Zeros*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        zeros.left = zeros.size;
        return 0;
      case ZIP_SOURCE_READ: {
        const zip_uint64_t n = std::min<zip_uint64_t>(length, zeros.left);
        std::memset(data, 0, n);
        zeros.left -= n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_STAT: {
        auto* status = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, nullptr);
        zip_stat_init(status);
        status->size = zeros.size;
        status->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        return 0;
    }
  };
  constexpr zip_uint32_t kFastest = 1;
  std::vector<Zeros> zeros;
  for (const auto& entry : entries) zeros.push_back({entry.second});
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return {};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    zip_source_t* content = zip_source_function(archive, source, &zeros[i]);
    const zip_int64_t index =
        content == nullptr ? -1 : zip_file_add(archive, entries[i].first.c_str(), content, 0);
    if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                              ZIP_CM_DEFLATE, kFastest) != 0) {
      zip_discard(archive);
      return {};
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void patch_declared_size(std::string& archive, std::size_t index, std::uint64_t size) {
  const Headers at = headers(archive, index);
  if (size < 0xffffffff) {
    put(archive, at.central + 24, 4, size);
    put(archive, at.local + 22, 4, size);
    return;
  }
  // Sizes this large live in a ZIP64 extra field, the 32-bit field saying so.
  put(archive, at.central + 24, 4, 0xffffffff);
  const std::size_t extra_length = get(archive, at.central + 30, 2);
  const std::size_t extra_end =
      at.central + kCentralHeaderSize + get(archive, at.central + 28, 2) + extra_length;
  archive.insert(extra_end,
                 little_endian(2, 0x0001) + little_endian(2, 8) + little_endian(8, size));
  put(archive, at.central + 30, 2, extra_length + 12);
  const std::size_t end = end_record(archive);
  put(archive, end + 12, 4, get(archive, end + 12, 4) + 12);
}

namespace {

// Sets a field that the central and the local header both hold, at their own offsets.
void put_in_both(std::string& archive, std::size_t index, std::size_t central_offset,
                 std::size_t local_offset, int width, std::uint64_t value) {
  const Headers at = headers(archive, index);
  put(archive, at.central + central_offset, width, value);
  put(archive, at.local + local_offset, width, value);
}

}  // namespace

void patch_crc(std::string& archive, std::size_t index, std::uint32_t crc) {
  put_in_both(archive, index, 16, 14, 4, crc);
}

void patch_flag_bits(std::string& archive, std::size_t index, std::uint16_t set,
                     std::uint16_t clear) {
  const Headers at = headers(archive, index);
  put(archive, at.central + 8, 2, (get(archive, at.central + 8, 2) | set) & ~std::uint64_t{clear});
  put(archive, at.local + 6, 2, (get(archive, at.local + 6, 2) | set) & ~std::uint64_t{clear});
}

void patch_method(std::string& archive, std::size_t index, std::uint16_t method) {
  put_in_both(archive, index, 10, 8, 2, method);
}

void patch_compressed_size(std::string& archive, std::size_t index, std::uint32_t size) {
  put_in_both(archive, index, 20, 18, 4, size);
}

void patch_data_bits(std::string& archive, std::size_t index, std::size_t offset,
                     std::uint8_t set) {
  const Headers at = headers(archive, index);
  const std::size_t data =
      at.local + kLocalHeaderSize + get(archive, at.local + 26, 2) + get(archive, at.local + 28, 2);
  put(archive, data + offset, 1, get(archive, data + offset, 1) | set);
}

void patch_name(std::string& archive, std::size_t index, std::string_view name) {
  const Headers at = headers(archive, index);
  if (get(archive, at.central + 28, 2) != name.size() ||
      get(archive, at.local + 26, 2) != name.size()) {
    fail("a patched name keeps its length");
  }
  archive.replace(at.central + kCentralHeaderSize, name.size(), name);
  archive.replace(at.local + kLocalHeaderSize, name.size(), name);
}

// Inserts `bytes` into the central header of entry `index` at `offset` past its name, and
// grows the length field at `length_at` and the directory's size to match.
void insert_into_central_header(std::string& archive, std::size_t index, std::size_t offset,
                                std::size_t length_at, std::string_view bytes) {
  const Headers at = headers(archive, index);
  const std::size_t length = get(archive, at.central + length_at, 2);
  if (length + bytes.size() > 0xffff) fail("a field longer than 65535 bytes");
  archive.insert(at.central + kCentralHeaderSize + get(archive, at.central + 28, 2) + offset,
                 bytes);
  put(archive, at.central + length_at, 2, length + bytes.size());
  const std::size_t end = end_record(archive);
  put(archive, end + 12, 4, get(archive, end + 12, 4) + bytes.size());
}

void add_central_extra_field(std::string& archive, std::size_t index, std::uint16_t id,
                             std::string_view data) {
  const Headers at = headers(archive, index);
  const std::size_t extra_length = get(archive, at.central + 30, 2);
  insert_into_central_header(
      archive, index, extra_length, 30,
      little_endian(2, id) + little_endian(2, data.size()) + std::string(data));
}

void add_entry_comment(std::string& archive, std::size_t index, std::string_view comment) {
  const Headers at = headers(archive, index);
  const std::size_t after_extra =
      get(archive, at.central + 30, 2) + get(archive, at.central + 32, 2);
  insert_into_central_header(archive, index, after_extra, 32, comment);
}

std::string unicode_path_field(std::string_view stored_name, std::string_view name) {
  return std::string(1, '\x01') + little_endian(4, crc32_of(stored_name)) + std::string(name);
}

void set_archive_comment(std::string& archive, std::string_view comment) {
  const std::size_t end = end_record(archive);
  archive.resize(end + 22);
  put(archive, end + 20, 2, comment.size());
  archive += comment;
}

void append_central_directory(std::string& archive, const std::string& other) {
  const std::size_t other_end = end_record(other);
  const auto other_directory = static_cast<std::size_t>(get(other, other_end + 16, 4));
  std::string directory = other.substr(other_directory);
  put(directory, other_end - other_directory + 16, 4, archive.size());
  archive += directory;
}

}  // namespace vexmo::test
