#include "host.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/process.h"
#include "plugin.h"
#include "text.h"

namespace vexmo {
namespace {

// Far above any real process list (thousands of processes at a full path each) or version; a
// program that prints more is not giving the answer it was asked for.
constexpr std::size_t kProcessListLimit = 64 * 1024 * 1024;
constexpr std::size_t kVersionOutputLimit = 1024 * 1024;

bool names_the_host(std::string_view command) {
  return command.ends_with("DaVinci Resolve") ||
         command.contains("DaVinci Resolve.app/Contents/MacOS") || command.contains(kPluginId);
}

}  // namespace

bool resolve_running(const Settings& settings) {
  static const std::array<std::string, 3> arguments = {"-axww", "-o", "comm="};
  const auto probe = run_probe(settings.ps_program, arguments,
                               {.time = settings.probe_timeout, .output = kProcessListLimit});
  // Without the whole process list the host may well be running; deferring is the safe answer.
  if (!probe || probe->cut_short) return true;

  const std::string text = decode_utf8_lossy(probe->output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (names_the_host(trim_whitespace(line))) return true;
  }
  return false;
}

std::optional<std::string> resolve_version(const Settings& settings) {
  const std::array<std::string, 4> arguments = {"-extract", "CFBundleShortVersionString", "raw",
                                                settings.host_info_plist.string()};
  const auto probe = run_probe(settings.plutil_program, arguments,
                               {.time = settings.probe_timeout, .output = kVersionOutputLimit});
  if (!probe || probe->cut_short || !probe->exited_normally || probe->exit_status != 0) {
    return std::nullopt;
  }
  const std::string text = decode_utf8_lossy(probe->output);
  const std::string_view version = trim_whitespace(text);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

}  // namespace vexmo
