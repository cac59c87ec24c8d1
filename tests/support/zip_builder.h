#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmo::test {

// One entry of a test archive. Directory entries are those whose name ends with "/".
struct ZipEntry {
  enum class Method { Stored, Deflate };
  ZipEntry(std::string entry_name, std::string entry_content, Method entry_method = Method::Deflate,
           std::optional<std::uint32_t> mode = std::nullopt, bool name_in_cp437 = false)
      : name(std::move(entry_name)),
        content(std::move(entry_content)),
        method(entry_method),
        unix_mode(mode),
        cp437_name(name_in_cp437) {}
  std::string name;
  std::string content;
  Method method = Method::Deflate;
  std::optional<std::uint32_t> unix_mode;  // st_mode kept in the external attributes
  bool cp437_name = false;                 // name bytes stored as code page 437
};

// An archive written by libzip, entries in the given order.
[[nodiscard]] std::string build_zip(const std::vector<ZipEntry>& entries);

// Writes `archive` to `path`, creating parent folders.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Names and sizes of entries that hold nothing but zero bytes.
using ZeroEntries = std::vector<std::pair<std::string, std::uint64_t>>;
// An archive of such entries, deflated, written at `path` by libzip and returned; empty when it
// cannot be made.
[[nodiscard]] std::string zip_of_zeros(const std::filesystem::path& path,
                                       const ZeroEntries& entries);

// Changes to what no archive writer produces. Each takes the position of the entry in the
// central directory and changes the local header the same way where it has the field.
void patch_declared_size(std::string& archive, std::size_t index, std::uint64_t size);
void patch_crc(std::string& archive, std::size_t index, std::uint32_t crc);
void patch_flag_bits(std::string& archive, std::size_t index, std::uint16_t set,
                     std::uint16_t clear = 0);
void patch_method(std::string& archive, std::size_t index, std::uint16_t method);
void patch_compressed_size(std::string& archive, std::size_t index, std::uint32_t size);
// Sets bits in byte `offset` of the entry's stored (compressed) data.
void patch_data_bits(std::string& archive, std::size_t index, std::size_t offset, std::uint8_t set);
// Replaces the name's bytes by others of the same length.
void patch_name(std::string& archive, std::size_t index, std::string_view name);

// Additions to the central directory that libzip does not write on request. Each takes the
// position of the entry; the local headers stay as they are.
void add_central_extra_field(std::string& archive, std::size_t index, std::uint16_t id,
                             std::string_view data);
void add_entry_comment(std::string& archive, std::size_t index, std::string_view comment);
// An Info-ZIP Unicode Path extra field's data: version 1, the CRC-32 of the stored name it
// stands for, then the name.
[[nodiscard]] std::string unicode_path_field(std::string_view stored_name, std::string_view name);

// Sets the archive's comment, which follows its end record.
void set_archive_comment(std::string& archive, std::string_view comment);
// Appends the central directory and end record of `other`, an archive with the same entries'
// data, with the end record pointing at the appended directory.
void append_central_directory(std::string& archive, const std::string& other);

}  // namespace vexmo::test
