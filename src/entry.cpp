#include "entry.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <utility>

#include "cycle.h"
#include "host.h"
#include "log.h"
#include "manifest.h"
#include "plugin.h"
#include "text.h"

namespace vexmo {
namespace {

void write_out(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A manifest is a few hundred bytes; a file past this (a device, a huge sparse file) is refused
// before it can exhaust memory.
constexpr std::size_t kManifestFileCeiling = 1'073'741'824;

int verify_file(std::span<const std::string_view> args, const Settings& settings) {
  if (args.size() < 3) {
    write_out(stderr, "usage: vexmo-updater --verify-file <manifest.json>\n");
    return 1;
  }
  const std::string path(args[2]);
  const auto text = read_text_file(path, kManifestFileCeiling);
  if (!text) {
    write_out(stderr, "reading " + path + ": " + text.error() + "\n");
    return 1;
  }
  const auto release = verify_manifest(*text, settings.manifest_public_key);
  if (!release) {
    write_out(stderr, release.error().message() + "\n");
    return 1;
  }
  write_out(stdout, "verified: " + release->version + " -> " + release->url + "\n");
  return 0;
}

// An exception (an allocation that failed, above all) ends the cycle as Failed. By the time it
// is caught here the cycle's values have ended, its lock among them.
CycleOutcome run_cycle_to_outcome(const Settings& settings) {
  try {
    return run_cycle(settings);
  } catch (...) {
    try {
      log_message(settings, "update cycle failed: " + exception_text(std::current_exception()));
    } catch (...) {  // nothing is left to report it with
    }
    return CycleOutcome::Failed;
  }
}

// A report line's value, or what `fallback` makes of the exception when its source throws: the
// report shows every line it can.
template <typename Source, typename Fallback>
auto or_fallback(const Source& source, const Fallback& fallback) -> decltype(source()) {
  try {
    return source();
  } catch (...) {
    return fallback();
  }
}

// Sleeps the whole interval; a signal that interrupts the sleep without ending the process
// does not shorten it.
void sleep_for(std::chrono::milliseconds interval) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
  timespec remaining{.tv_sec = static_cast<std::time_t>(seconds.count()),
                     .tv_nsec = static_cast<long>((interval - seconds).count() * 1'000'000)};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

void print_status(const Settings& settings) {
  // Each line is out before the next source is consulted, so a slow fetch shows the rest first.
  // A source that throws counts as one that found nothing; a host that may be running is shown
  // as running, as when ps cannot be started.
  const auto none = [] { return std::nullopt; };
  const auto installed = or_fallback([&] { return installed_version(settings); }, none);
  write_out(stdout, "installed:  " + installed.value_or("(none)") + "\n");
  write_out(stdout, "plugin path: " + plugin_dir(settings).string() + "\n");
  const auto host = or_fallback([&] { return resolve_version(settings); }, none);
  write_out(stdout, "host:        Resolve " + host.value_or("(not found)") + "\n");
  const bool running = or_fallback([&] { return resolve_running(settings); }, [] { return true; });
  write_out(stdout, std::string("resolve:     ") + (running ? "running" : "not running") + "\n");
  const auto bridge = or_fallback([&] { return find_bridge_module(settings); }, none);
  write_out(stdout, "bridge:      " + (bridge ? bridge->string() : "(not found)") + "\n");
  const auto release = or_fallback(
      [&] { return fetch_manifest(settings); },
      [] {
        return std::expected<Release, ManifestError>(
            std::unexpect, ManifestError::fetch_failed(exception_text(std::current_exception())));
      });
  if (release) {
    write_out(stdout, "available:   " + release->version + " (" + release->url + ")\n");
  } else {
    write_out(stdout, "available:   unavailable \u2014 " + release.error().message() + "\n");
  }
}

void run_daemon(const Settings& settings) {
  run_daemon_until(settings, [](std::uint64_t) { return false; });
  std::unreachable();
}

void run_daemon_until(const Settings& settings,
                      const std::function<bool(std::uint64_t cycles)>& stop) {
  const auto interval = std::chrono::duration_cast<std::chrono::seconds>(settings.daemon_interval);
  log_message(settings, "updater started, interval " + std::to_string(interval.count()) + "s");
  for (std::uint64_t cycles = 1;; ++cycles) {
    (void)run_cycle_to_outcome(settings);
    if (stop(cycles)) return;
    sleep_for(settings.daemon_interval);
  }
}

int run_entry(std::span<const std::string_view> args, const Settings& settings) {
  const std::string_view mode = args.size() > 1 ? args[1] : std::string_view("--check");
  if (mode == "--check") {
    try {
      print_status(settings);
    } catch (...) {  // the lines written so far stand; the report never fails as a whole
    }
    return 0;
  }
  if (mode == "--once") return run_cycle_to_outcome(settings) == CycleOutcome::Failed ? 1 : 0;
  if (mode == "--daemon") run_daemon(settings);
  if (mode == "--verify-file") {
    try {
      return verify_file(args, settings);
    } catch (...) {
      try {
        write_out(stderr, exception_text(std::current_exception()) + "\n");
      } catch (...) {  // nothing is left to report it with
      }
      return 1;
    }
  }
  write_out(stderr, "unknown mode " + std::string(mode) +
                        "; expected --check, --once, --daemon or --verify-file\n");
  return 1;
}

}  // namespace vexmo
