#include "install/stored_names.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace vexmo {
namespace {

// Where the ZIP format puts things. All numbers in an archive are little-endian.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint16_t kUnicodePathField = 0x7075;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kExtraFieldHeaderSize = 4;
constexpr std::size_t kUnicodePathPrefix = 5;  // version and the CRC-32 of the stored name
constexpr std::size_t kLongestComment = 65'535;
// The tail searched for end records: the reader's, so that both see the same candidates.
constexpr std::size_t kTailBytes = kZip64LocatorSize + kEndSize + kLongestComment;
// The central directory is read in pieces of this size.
constexpr std::size_t kNamesBufferBytes = 65'536;
constexpr auto kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

std::unexpected<InstallError> inconsistent() {
  return std::unexpected(InstallError::unpack_failed(reader_error_text(ZIP_ER_INCONS)));
}

std::unexpected<InstallError> read_failure(int error_number) {
  return std::unexpected(InstallError::unpack_failed(system_error_text(error_number)));
}

// The size of the central-directory header that starts `header`.
std::uint64_t header_size(std::string_view header) {
  return kCentralHeaderSize + little_endian(header, 28, 2) + little_endian(header, 30, 2) +
         little_endian(header, 32, 2);
}

// A name an Info-ZIP Unicode Path field of version 1 gives its entry, with the CRC-32 it
// carries of the stored name.
struct FieldName {
  std::string_view name;
  std::uint32_t stored_crc;
};

std::vector<FieldName> unicode_path_names(std::string_view extra) {
  std::vector<FieldName> names;
  while (extra.size() >= kExtraFieldHeaderSize) {
    const auto id = little_endian(extra, 0, 2);
    const auto size = little_endian(extra, 2, 2);
    if (size > extra.size() - kExtraFieldHeaderSize) break;
    const std::string_view data = extra.substr(kExtraFieldHeaderSize, size);
    extra.remove_prefix(kExtraFieldHeaderSize + size);
    if (id != kUnicodePathField || data.size() <= kUnicodePathPrefix || data[0] != 1) continue;
    names.push_back({.name = data.substr(kUnicodePathPrefix),
                     .stored_crc = static_cast<std::uint32_t>(little_endian(data, 1, 4))});
  }
  return names;
}

// The reader names an entry by a Unicode Path field that carries the CRC-32 of the stored name
// (its NULs read as spaces, as the reader holds it) in place of the stored name, and hands that
// name out up to a NUL it holds. Whether it did so is seen from the name it gave.
bool reader_took(const FieldName& field, std::string_view stored, std::string_view reader_name) {
  std::string held(stored);
  std::ranges::replace(held, '\0', ' ');
  return field.stored_crc == crc32_of(held) &&
         field.name.substr(0, field.name.find('\0')) == reader_name;
}

bool holds_nul(std::string_view name) {
  return name.find('\0') != std::string_view::npos;
}

// Whether the reader's raw name is the stored one, which it hands out with each NUL turned into
// a space.
bool same_name(std::string_view stored, std::string_view reader) {
  return std::ranges::equal(stored, reader,
                            [](char s, char r) { return s == r || (s == '\0' && r == ' '); });
}

}  // namespace

PathVerdict judge_path(std::string_view name) {
  if (name.starts_with('/')) return PathVerdict::Unsafe;
  std::int64_t depth = 0;
  bool goes_up = false;
  for (std::size_t begin = 0; begin <= name.size();) {
    std::size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(begin, end - begin);
    begin = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (--depth < 0) return PathVerdict::Unsafe;
      goes_up = true;
    } else {
      ++depth;
    }
  }
  return goes_up ? PathVerdict::Traversal : PathVerdict::Safe;
}

std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xffffffff;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

std::string reader_error_text(int zip_error_code) {
  zip_error_t error;
  zip_error_init_with_code(&error, zip_error_code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::expected<StoredNames, InstallError> StoredNames::locate(const Descriptor& payload,
                                                             std::uint64_t reader_count) {
  StoredNames names(payload.get());
  struct stat status {};
  if (::fstat(payload.get(), &status) != 0) return read_failure(errno);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t tail_offset = size - std::min<std::uint64_t>(size, kTailBytes);
  const auto tail_view = names.bytes(tail_offset, size - tail_offset);
  if (!tail_view) return names.read_error_ != 0 ? read_failure(names.read_error_) : inconsistent();
  const std::string tail(*tail_view);  // the buffer is reused for the directories

  // Like the reader, leave room for a locator before a record when the tail is full length.
  std::optional<Directory> found;
  const std::size_t first = tail.size() == kTailBytes ? kZip64LocatorSize : 0;
  for (std::size_t at = first; at + kEndSize <= tail.size(); ++at) {
    if (little_endian(tail, at, 4) != kEndSignature) continue;
    const auto directory = names.directory_of(tail, at, tail_offset);
    if (!directory) continue;
    if (found) return inconsistent();
    found = directory;
  }
  if (names.read_error_ != 0) return read_failure(names.read_error_);
  if (!found || found->count != reader_count) return inconsistent();
  names.next_ = found->offset;
  names.remaining_ = found->count;
  return names;
}

// The central directory that the end record at `at` in `tail` places, when the record fits the
// tail with its comment and what it points to is a whole central directory before it.
std::optional<StoredNames::Directory> StoredNames::directory_of(std::string_view tail,
                                                                std::size_t at,
                                                                std::uint64_t tail_offset) {
  if (kEndSize + little_endian(tail, at + 20, 2) > tail.size() - at) return std::nullopt;
  Directory directory{.offset = little_endian(tail, at + 16, 4),
                      .count = little_endian(tail, at + 10, 2)};
  std::uint64_t size = little_endian(tail, at + 12, 4);
  std::uint64_t ends_before = tail_offset + at;
  if (at >= kZip64LocatorSize &&
      little_endian(tail, at - kZip64LocatorSize, 4) == kZip64LocatorSignature) {
    const std::uint64_t zip64_end = little_endian(tail, at - kZip64LocatorSize + 8, 8);
    if (ends_before < kZip64LocatorSize + kZip64EndSize ||
        zip64_end > ends_before - kZip64LocatorSize - kZip64EndSize) {
      return std::nullopt;
    }
    const auto record = bytes(zip64_end, kZip64EndSize);
    if (!record || little_endian(*record, 0, 4) != kZip64EndSignature) return std::nullopt;
    directory = {.offset = little_endian(*record, 48, 8), .count = little_endian(*record, 32, 8)};
    size = little_endian(*record, 40, 8);
    ends_before = zip64_end;
  }
  if (directory.offset > ends_before || size > ends_before - directory.offset) return std::nullopt;
  if (!is_whole(directory, size)) return std::nullopt;
  return directory;
}

// Whether `directory` holds its count of headers, filling exactly `size` bytes.
bool StoredNames::is_whole(const Directory& directory, std::uint64_t size) {
  std::uint64_t at = directory.offset;
  std::uint64_t left = size;
  for (std::uint64_t headers = 0; headers < directory.count; ++headers) {
    if (left < kCentralHeaderSize) return false;
    const auto header = bytes(at, kCentralHeaderSize);
    if (!header || little_endian(*header, 0, 4) != kCentralSignature) return false;
    const std::uint64_t entry_size = header_size(*header);
    if (entry_size > left) return false;
    at += entry_size;
    left -= entry_size;
  }
  return left == 0;
}

std::expected<std::optional<StoredNames::Unsafe>, InstallError> StoredNames::next(
    std::string_view reader_name, std::uint32_t reader_crc) {
  if (remaining_ == 0) return inconsistent();
  const auto header = bytes(next_, kCentralHeaderSize);
  if (!header) return read_error_ != 0 ? read_failure(read_error_) : inconsistent();
  const std::uint64_t entry_size = header_size(*header);
  const auto entry = bytes(next_, entry_size);  // the header again, with what follows it
  if (!entry) return read_error_ != 0 ? read_failure(read_error_) : inconsistent();
  next_ += entry_size;
  --remaining_;

  const auto crc = static_cast<std::uint32_t>(little_endian(*entry, 16, 4));
  const std::size_t name_size = little_endian(*entry, 28, 2);
  const std::string_view name = entry->substr(kCentralHeaderSize, name_size);
  const std::string_view extra =
      entry->substr(kCentralHeaderSize + name_size, little_endian(*entry, 30, 2));
  if (crc != reader_crc) return inconsistent();
  const std::vector<FieldName> fields = unicode_path_names(extra);
  const bool stored_taken = same_name(name, reader_name);
  if (!stored_taken && std::ranges::none_of(fields, [&](const FieldName& field) {
        return reader_took(field, name, reader_name);
      })) {
    return inconsistent();
  }

  // Every name the entry carries, whichever a reader takes.
  std::vector<std::string_view> names{name};
  for (const FieldName& field : fields) names.push_back(field.name);
  if (std::ranges::any_of(names, holds_nul)) return Unsafe{};
  for (const std::string_view other : names) {
    if (other != reader_name && judge_path(other) != PathVerdict::Safe) {
      return Unsafe{.other = decode_utf8_lossy(other)};
    }
  }
  return std::nullopt;
}

// `size` bytes at `offset`, through a buffer that holds what was read last; the view lasts
// until the next call. None when the file ends first, or when reading fails (`read_error_`).
std::optional<std::string_view> StoredNames::bytes(std::uint64_t offset, std::uint64_t size) {
  if (size > kLargestOffset || offset > kLargestOffset - size) return std::nullopt;
  if (offset < buffer_offset_ || offset + size > buffer_offset_ + buffer_.size()) {
    buffer_.resize(std::max<std::uint64_t>(size, kNamesBufferBytes));
    ssize_t got = -1;
    do {
      got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      read_error_ = errno;
      buffer_.clear();
      return std::nullopt;
    }
    buffer_.resize(static_cast<std::size_t>(got));
    buffer_offset_ = offset;
    if (buffer_.size() < size) return std::nullopt;
  }
  return std::string_view(buffer_).substr(offset - buffer_offset_, size);
}

}  // namespace vexmo
