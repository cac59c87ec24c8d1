#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/descriptor.h"
#include "settings.h"

namespace vexmo {

enum class CycleOutcome { UpToDate = 0, Skipped = 1, Updated = 2, Failed = 3 };

// One locked update cycle, from manifest to outcome. Every failure is logged and mapped to an
// outcome.
[[nodiscard]] CycleOutcome run_cycle(const Settings& settings);

// The held cross-process cycle lock: an empty file whose existence is the lock, kept open and
// locked (flock) by its holder for the whole cycle so that it is never taken for abandoned. It
// works in the work folder opened once, from "/" down with every folder checked, and never by
// path. Ending the value deletes the file it created.
class CycleLock {
 public:
  // Without a lock, the outcome the cycle ends with, already logged: Skipped when the lock is
  // held elsewhere, cannot be created, or another acquirer keeps the lock's folder guard past
  // settings.lock_guard_wait; Failed when a folder on the way to the work folder is refused.
  [[nodiscard]] static std::expected<CycleLock, CycleOutcome> acquire(const Settings& settings);

  CycleLock(CycleLock&& other) noexcept = default;
  CycleLock& operator=(CycleLock&&) = delete;
  CycleLock(const CycleLock&) = delete;
  CycleLock& operator=(const CycleLock&) = delete;
  // Deletes the file only while its name still names the one this lock created: once a cycle
  // has outlived the stale age, the file there may be the next holder's.
  ~CycleLock();

  // The file this lock created.
  struct FileId {
    dev_t device;
    ino_t inode;
  };

 private:
  CycleLock(Descriptor folder, Descriptor file, FileId created,
            std::chrono::milliseconds guard_wait)
      : folder_(std::move(folder)),
        file_(std::move(file)),
        created_(created),
        guard_wait_(guard_wait) {}
  Descriptor folder_;  // the work folder, which holds the file; closed once moved from
  Descriptor file_;    // holds the file's lock; closed after the file is deleted
  FileId created_;
  std::chrono::milliseconds guard_wait_;
};

// The lock file's path: "updater.lock" beside the staging directory.
[[nodiscard]] std::filesystem::path lock_path(const Settings& settings);

// Dot-separated numeric components; whatever does not read as a number counts as 0.
[[nodiscard]] std::vector<std::uint64_t> parse_version(std::string_view text);

// True when `candidate` orders strictly after `baseline`.
[[nodiscard]] bool is_newer(std::string_view candidate, std::string_view baseline);

}  // namespace vexmo
