#pragma once

#include <spawn.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace vexmo {

struct ProbeResult {
  bool exited_normally;  // false when ended by a signal
  int exit_status;       // meaningful when exited_normally
  // Stopped at the time limit or past the output limit: the output is not the whole answer.
  bool cut_short;
  std::string output;  // standard output as raw bytes; standard error is discarded
};

struct ProbeLimits {
  std::chrono::milliseconds time;  // from the start until both pipes end and the child exits
  std::size_t output;              // bytes of standard output kept
};

// Runs a program by absolute path with a fixed argument list: no shell, no search path,
// standard input on the null device, both output pipes drained together until both end, and
// no descriptor of this process other than those three. At a limit the program and everything
// it started in its process group are killed and the pipes left, even where a grandchild from
// another group still holds them. Nothing when the program cannot be started.
[[nodiscard]] std::optional<ProbeResult> run_probe(const std::filesystem::path& program,
                                                   std::span<const std::string> arguments,
                                                   ProbeLimits limits);

// The per-system part of run_probe: after `actions` have set up descriptors 0 to 2, every other
// descriptor is closed in the child, close-on-exec or not.
[[nodiscard]] bool keep_only_standard_descriptors(posix_spawn_file_actions_t& actions,
                                                  short& spawn_flags);

}  // namespace vexmo
