#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexmo {

// The shape of a JSON document read as a record of string fields: by name in object form, by
// position in array form. The first `required` fields must be present; the rest default to "".
// The array form holds only the first `positional` fields; the others exist only by name.
struct RecordShape {
  std::string_view name;  // "Envelope", "Release"
  std::span<const std::string_view> fields;
  std::size_t required;
  std::size_t positional;
};

// The fault of a field whose value is not of the form expected: "invalid value for field
// `{field}`, expected {expected}".
[[nodiscard]] std::string invalid_value(std::string_view field, std::string_view expected);

// Reads `json` as one record of `shape`, giving one text per field in declaration order, nothing
// for a field the document leaves out. The error is a one-line description ending with the line
// and column where reading stopped; a field past the array form's that is not a string is named
// instead, as invalid_value does.
[[nodiscard]] std::expected<std::vector<std::optional<std::string>>, std::string> read_record(
    std::string_view json, const RecordShape& shape);

}  // namespace vexmo
