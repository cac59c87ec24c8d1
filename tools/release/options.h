#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexmo::release {

// One command's arguments: options that take a value, positional arguments, and --help.
struct Options {
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
  std::vector<std::string> positional;
  bool help = false;

  // The option's value, or nothing when it was not given.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // The option's value, or an error naming the missing option.
  [[nodiscard]] std::expected<std::string, std::string> require(std::string_view name) const;
  // Whether the flag (an option without a value) was given.
  [[nodiscard]] bool has(std::string_view flag) const { return flags.contains(flag); }
};

// Reads `args` (the words after the command) for `command`. Every option in `known` takes one
// value as the next word, those in `known_flags` none; "--" ends the options. A positional argument
// is kept only while fewer than `max_positional` have been seen.
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::string_view command, std::span<const std::string_view> args,
    std::span<const std::string_view> known, std::span<const std::string_view> known_flags,
    std::size_t max_positional);

}  // namespace vexmo::release
