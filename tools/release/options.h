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
  std::map<std::string, std::vector<std::string>, std::less<>> lists;  // repeatable options
  std::set<std::string, std::less<>> flags;
  std::vector<std::string> positional;
  bool help = false;

  // The option's value, or nothing when it was not given.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // The option's value, or an error naming the missing option.
  [[nodiscard]] std::expected<std::string, std::string> require(std::string_view name) const;
  // Every value of a repeatable option, in order.
  [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
  // Whether the flag (an option without a value) was given.
  [[nodiscard]] bool has(std::string_view flag) const { return flags.contains(flag); }
};

// The options a command takes.
struct OptionSet {
  std::span<const std::string_view> single;      // take one value, given once
  std::span<const std::string_view> repeatable;  // take one value, given any number of times
  std::span<const std::string_view> flags;       // take none
  std::size_t max_positional = 0;
};

// Reads `args` (the words after the command) for `command`: an option's value is the next word;
// "--" ends the options. A positional argument is kept only while fewer than `max_positional`
// have been seen.
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::string_view command, std::span<const std::string_view> args, const OptionSet& known);

}  // namespace vexmo::release
