#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vexmo {

// Unicode White_Space, the one definition of whitespace wherever the program trims.
[[nodiscard]] bool is_whitespace(char32_t c);

// The text with whitespace removed from both ends. Text that is not valid UTF-8 is trimmed up to
// the first ill-formed sequence from either side.
[[nodiscard]] std::string_view trim_whitespace(std::string_view utf8);

// Where the first ill-formed UTF-8 sequence starts, or nothing when the bytes are valid UTF-8.
[[nodiscard]] std::optional<std::size_t> find_invalid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// The whole file as UTF-8 text, refused as soon as it passes `limit` bytes. The error is the
// system's description of an open or read failure, "file is larger than {limit} bytes", or a
// description of the first invalid UTF-8 sequence.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(
    const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

// What remains to be read from an open descriptor, as UTF-8 text; refused as soon as it passes
// `limit` bytes. Errors as for read_text_file.
[[nodiscard]] std::expected<std::string, std::string> read_text(int fd, std::size_t limit);

// The system's one-line description of an error number.
[[nodiscard]] std::string system_error_text(int error_number);

// What a caught exception says of itself ("unknown exception" for one that is no std::exception).
[[nodiscard]] std::string exception_text(const std::exception_ptr& thrown);

}  // namespace vexmo
