#include "cycle.h"

#include <charconv>

#include "text.h"

namespace vexmo {
namespace {

// An optional single "+", then one or more ASCII digits, within 64 bits; anything else is 0.
std::uint64_t parse_component(std::string_view piece) {
  piece = trim_whitespace(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::vector<std::uint64_t> components;
  for (;;) {
    const std::size_t dot = text.find('.');
    components.push_back(parse_component(text.substr(0, dot)));
    if (dot == std::string_view::npos) return components;
    text.remove_prefix(dot + 1);
  }
}

bool is_newer(std::string_view candidate, std::string_view baseline) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(baseline);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace vexmo

namespace vexmo {

std::filesystem::path lock_path(const Settings& settings) {
  return settings.staging_dir.parent_path() / "updater.lock";
}

}  // namespace vexmo
