#include "options.h"

#include <algorithm>

namespace vexmo::release {

std::optional<std::string> Options::get(std::string_view name) const {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> Options::all(std::string_view name) const {
  const auto found = lists.find(name);
  if (found == lists.end()) return {};
  return found->second;
}

std::expected<std::string, std::string> Options::require(std::string_view name) const {
  if (auto value = get(name)) return *value;
  return std::unexpected(std::string(name) + " is required");
}

std::expected<Options, std::string> parse_options(std::string_view command,
                                                  std::span<const std::string_view> args,
                                                  const OptionSet& known) {
  const auto in = [](std::span<const std::string_view> names, std::string_view word) {
    return std::ranges::find(names, word) != names.end();
  };
  Options options;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    const bool is_option = !options_ended && word.size() > 1 && word.front() == '-';
    if (!is_option) {
      if (options.positional.size() == known.max_positional) {
        return std::unexpected("unexpected argument " + std::string(word) + " for " +
                               std::string(command));
      }
      options.positional.emplace_back(word);
    } else if (word == "--") {
      options_ended = true;
    } else if (word == "--help" || word == "-h") {
      options.help = true;
    } else if (in(known.flags, word)) {
      options.flags.emplace(word);
    } else if (!in(known.single, word) && !in(known.repeatable, word)) {
      return std::unexpected("unknown option " + std::string(word) + " for " +
                             std::string(command));
    } else if (i + 1 == args.size()) {
      return std::unexpected(std::string(word) + " needs a value");
    } else if (in(known.repeatable, word)) {
      options.lists[std::string(word)].emplace_back(args[++i]);
    } else if (!options.values.emplace(word, args[++i]).second) {
      return std::unexpected(std::string(word) + " given twice");
    }
  }
  return options;
}

}  // namespace vexmo::release
