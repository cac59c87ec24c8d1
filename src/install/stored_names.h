#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "platform/descriptor.h"

namespace vexmo {

// How a name stands to the two path rules: it must stay below the folder it is unpacked into at
// every step of its walk (else Unsafe, as an absolute name is), and then may not go up at all
// (else Traversal).
enum class PathVerdict { Safe, Unsafe, Traversal };
[[nodiscard]] PathVerdict judge_path(std::string_view name);

// The ZIP reader's description of one of its error codes.
[[nodiscard]] std::string reader_error_text(int zip_error_code);

// The CRC-32 of ZIP entries and of the names Unicode Path fields name them by.
[[nodiscard]] std::uint32_t crc32_of(std::string_view bytes);

// The entry names byte for byte as the central directory stores them, read beside the ZIP
// reader to see what it hides: it hands a name out with each NUL turned into a space, and
// chooses one central directory among several. Where it names an entry by an Info-ZIP Unicode
// Path field instead, that name is the one judged and written, as any name it gives. These are
// read with pread, which leaves the position that the reader's stream shares untouched.
class StoredNames {
 public:
  // Finds the one central directory of the archive, where its end record (or the ZIP64 end
  // record that a locator before that one points to) places it. An archive whose tail holds
  // more than one end record that leads to a whole central directory is refused: which of them
  // counts is up to each reader. `reader_count` is how many entries the ZIP reader found.
  [[nodiscard]] static std::expected<StoredNames, InstallError> locate(const Descriptor& payload,
                                                                       std::uint64_t reader_count);

  // Reads the next entry, in central-directory order, and checks that it is the one the ZIP
  // reader gave as `reader_name` (its raw name: the stored one, or that of a Unicode Path field
  // for it) with `reader_crc`. Other readers may take the entry's other name, so the entry is
  // unsafe when any of its names holds a NUL or breaks a path rule; the reader's own name is
  // otherwise left to the caller's judgement.
  struct Unsafe {
    std::optional<std::string> other;  // the other name that breaks a rule; none for a NUL
  };
  [[nodiscard]] std::expected<std::optional<Unsafe>, InstallError> next(
      std::string_view reader_name, std::uint32_t reader_crc);

 private:
  struct Directory {
    std::uint64_t offset;
    std::uint64_t count;
  };

  explicit StoredNames(int fd) : fd_(fd) {}
  [[nodiscard]] std::optional<Directory> directory_of(std::string_view tail, std::size_t at,
                                                      std::uint64_t tail_offset);
  [[nodiscard]] bool is_whole(const Directory& directory, std::uint64_t size);
  [[nodiscard]] std::optional<std::string_view> bytes(std::uint64_t offset, std::uint64_t size);

  int fd_;
  int read_error_ = 0;  // errno of a failed read, which no view can report
  std::string buffer_;
  std::uint64_t buffer_offset_ = 0;
  std::uint64_t next_ = 0;       // where the next central-directory header starts
  std::uint64_t remaining_ = 0;  // headers not yet read
};

}  // namespace vexmo
