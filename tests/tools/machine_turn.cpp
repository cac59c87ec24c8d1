// vexmo-test-machine-id: prints a machine identifier whose turn in a signed release's rollout has
// come, or is still ahead, by the updater's own reckoning of turns. The demo sets it as the
// machine's identifier to show a Mac that installs and one that waits.
//
//   vexmo-test-machine-id --manifest FILE --public-key KEYS come|ahead
//
// "come": the turn is now or earlier (any identifier, for a release without a rollout). "ahead":
// the turn is at least kAheadMargin away. Exit status 1, saying why, when no identifier fits.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "manifest.h"
#include "schedule.h"

namespace {

using vexmo::Release;
using vexmo::UtcTime;

// Far enough that the updater, run a moment later, still finds the turn ahead of it.
constexpr std::chrono::seconds kAheadMargin{300};
// About half a minute of hashing: enough to find a turn that came a second into a 720-hour window.
constexpr long kMaxCandidates = 50'000'000;

int usage() {
  std::fprintf(stderr,
               "usage: vexmo-test-machine-id --manifest FILE --public-key KEYS come|ahead\n");
  return 2;
}

std::string candidate(long index) {
  return "demo-mac-" + std::to_string(index);
}

// The moment the updater would install the release on the machine with this identifier.
// A machine without an identifier takes the last turn.
std::optional<UtcTime> turn_of(const Release& release,
                               const std::optional<std::string>& machine_id) {
  const auto rollout = vexmo::rollout_of(release);
  if (!rollout) return std::nullopt;
  return vexmo::rollout_turn(*rollout, release.version, machine_id);
}

}  // namespace

int main(int argc, char** argv) {
  std::string manifest_file, keys, wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if ((argument == "--manifest" || argument == "--public-key") && i + 1 < argc) {
      (argument == "--manifest" ? manifest_file : keys) = argv[++i];
    } else if (argument == "come" || argument == "ahead") {
      wanted = argument;
    } else {
      return usage();
    }
  }
  if (manifest_file.empty() || keys.empty() || wanted.empty()) return usage();

  std::ifstream in(manifest_file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vexmo-test-machine-id: cannot read %s\n", manifest_file.c_str());
    return 1;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto release = vexmo::verify_manifest(text, keys);
  if (!release) {
    std::fprintf(stderr, "vexmo-test-machine-id: %s: %s\n", manifest_file.c_str(),
                 release.error().message().c_str());
    return 1;
  }

  const UtcTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const bool come = wanted == "come";
  const auto last_turn = turn_of(*release, std::nullopt);
  if (!last_turn) {
    if (come) {
      std::printf("%s\n", candidate(0).c_str());
      return 0;
    }
    std::fprintf(stderr,
                 "vexmo-test-machine-id: %s has no rollout: every machine's turn has come\n",
                 release->version.c_str());
    return 1;
  }
  if (come || *last_turn >= now + kAheadMargin) {
    for (long i = 0; i < kMaxCandidates; ++i) {
      const std::string id = candidate(i);
      const UtcTime turn = *turn_of(*release, id);
      if (come ? turn <= now : turn >= now + kAheadMargin) {
        std::printf("%s\n", id.c_str());
        return 0;
      }
    }
  }
  std::fprintf(stderr, "vexmo-test-machine-id: no machine identifier whose turn %s\n",
               come ? "has come yet" : "is five minutes away or more: the rollout ends sooner");
  return 1;
}
