#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "settings.h"

namespace vexmo {

enum class CycleOutcome { UpToDate = 0, Skipped = 1, Updated = 2, Failed = 3 };

// One locked update cycle, from manifest to outcome. Every failure is logged and mapped to an
// outcome.
[[nodiscard]] CycleOutcome run_cycle(const Settings& settings);

// The held cross-process cycle lock: an empty file whose existence is the lock. Ending the value
// deletes the file.
class CycleLock {
 public:
  // Logs and returns nothing when the lock is held elsewhere or cannot be created.
  [[nodiscard]] static std::optional<CycleLock> acquire(const Settings& settings);

  CycleLock(CycleLock&& other) noexcept;
  CycleLock& operator=(CycleLock&&) = delete;
  CycleLock(const CycleLock&) = delete;
  CycleLock& operator=(const CycleLock&) = delete;
  ~CycleLock();

 private:
  explicit CycleLock(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // empty once moved from
};

// The lock file's path: "updater.lock" beside the staging directory.
[[nodiscard]] std::filesystem::path lock_path(const Settings& settings);

// Dot-separated numeric components; whatever does not read as a number counts as 0.
[[nodiscard]] std::vector<std::uint64_t> parse_version(std::string_view text);

// True when `candidate` orders strictly after `baseline`.
[[nodiscard]] bool is_newer(std::string_view candidate, std::string_view baseline);

}  // namespace vexmo
