#include "cycle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <thread>

#include "install/install.h"
#include "host.h"
#include "log.h"
#include "manifest.h"
#include "platform/descriptor.h"
#include "plugin.h"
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

namespace {

// A lock left by a cycle that never released it is cleared once it is older than this.
constexpr std::chrono::seconds kStaleLockAge{3600};

// Holders keep the folder guard for a few system calls. One held for longer than this is held by
// something other than an acquirer (any user who can read the folder can lock it), and waiting
// for it would stop every cycle.
constexpr std::chrono::milliseconds kGuardWait{2000};
constexpr std::chrono::milliseconds kGuardRetry{1};

// The modification time as a timespec, whichever name the system's struct stat gives it.
template <typename Stat>
timespec modification_time(const Stat& status) {
  if constexpr (requires { status.st_mtim; }) {
    return status.st_mtim;
  } else {
    return status.st_mtimespec;
  }
}

bool is_stale(const timespec& modified, const timespec& now) {
  if (modified.tv_nsec < 0 || modified.tv_nsec > 999'999'999) return true;
  if (now.tv_sec < modified.tv_sec ||
      (now.tv_sec == modified.tv_sec && now.tv_nsec < modified.tv_nsec))
    return true;
  // Whole seconds elapsed; far older times are stale before the subtraction could overflow.
  const std::int64_t limit = kStaleLockAge.count();
  if (modified.tv_sec < now.tv_sec - limit - 1) return true;
  const std::int64_t elapsed =
      static_cast<std::int64_t>(now.tv_sec - modified.tv_sec) - (now.tv_nsec < modified.tv_nsec);
  return elapsed > limit;
}

// Clearing a stale lock and creating a new one are two steps, and so are checking the lock on
// release and deleting it. Every acquirer and releaser holds an advisory lock on the lock's
// folder across its steps, so two processes cannot each delete the lock the other has just
// created. Where the guard cannot be had (the folder cannot be opened, the volume refuses locks
// on folders, or it is held too long) the same steps run unguarded, as they would without the
// guard at all. The lock itself stays the file.
class FolderGuard {
 public:
  explicit FolderGuard(const std::filesystem::path& folder)
      : folder_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!folder_.is_open()) return;
    const auto give_up = std::chrono::steady_clock::now() + kGuardWait;
    while (::flock(folder_.get(), LOCK_EX | LOCK_NB) != 0) {
      const bool busy = errno == EWOULDBLOCK || errno == EINTR;
      if (!busy || std::chrono::steady_clock::now() >= give_up) {
        folder_.reset();
        return;
      }
      std::this_thread::sleep_for(kGuardRetry);
    }
  }

 private:
  Descriptor folder_;  // closing it drops the advisory lock
};

// True when the file at `path` was stale; it is then deleted as a file, whether or not that
// succeeds.
bool clear_if_stale(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (!is_stale(modification_time(status), now)) return false;
  ::unlink(path.c_str());
  return true;
}

std::optional<CycleLock::FileId> create_exclusively(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  const Descriptor file(fd);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    // A lock that release could not recognise would stay for the whole stale age.
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return CycleLock::FileId{.device = status.st_dev, .inode = status.st_ino};
}

}  // namespace

std::optional<CycleLock> CycleLock::acquire(const Settings& settings) {
  std::filesystem::path path = lock_path(settings);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);

  bool cleared = false;
  std::optional<FileId> created;
  {
    const FolderGuard guard(path.parent_path());
    cleared = clear_if_stale(path);
    created = create_exclusively(path);
  }
  // Logged once the guard is dropped: a slow log must not hold up the other acquirers.
  if (cleared) log_message(settings, "clearing a stale lock");
  if (!created) {
    log_message(settings, "another updater is running \u2014 skipping this cycle");
    return std::nullopt;
  }
  return CycleLock(std::move(path), *created);
}

CycleLock::CycleLock(CycleLock&& other) noexcept
    : path_(std::move(other.path_)), created_(other.created_) {
  other.path_.clear();
}

CycleLock::~CycleLock() {
  if (path_.empty()) return;
  const FolderGuard guard(path_.parent_path());
  struct stat status {};
  if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == created_.device &&
      status.st_ino == created_.inode)
    ::unlink(path_.c_str());
}

CycleOutcome run_cycle(const Settings& settings) {
  const auto lock = CycleLock::acquire(settings);
  if (!lock) return CycleOutcome::Skipped;
  const auto log = [&](const std::string& message) { log_message(settings, message); };

  const std::optional<std::string> installed_read = installed_version(settings);
  const auto release = fetch_manifest(settings);
  if (!release) {
    log(release.error().message());
    return CycleOutcome::Failed;
  }
  const std::string installed = installed_read.value_or("0.0.0");
  const std::string& version = release->version;

  // Never downgrade; an equal or older release ends the cycle before the host is consulted.
  if (!is_newer(version, installed)) {
    log("up to date at " + installed);
    return CycleOutcome::UpToDate;
  }

  if (!release->min_resolve_version.empty()) {
    const auto host = resolve_version(settings);
    if (!host) {
      log("could not read the Resolve version; proceeding");
    } else if (is_newer(release->min_resolve_version, *host)) {
      log(version + " needs Resolve " + release->min_resolve_version + " but this host is " +
          *host + " \u2014 holding");
      return CycleOutcome::Skipped;
    }
  }

  if (resolve_running(settings)) {
    log(version + " available (installed " + installed + ") \u2014 deferring, Resolve is running");
    return CycleOutcome::Skipped;
  }

  log("updating " + installed + " -> " + version);
  const auto installed_release = install_release(settings, *release);
  if (!installed_release) {
    log("update to " + version + " failed: " + installed_release.error().message());
    return CycleOutcome::Failed;
  }
  if (!release->notes.empty()) log("release notes: " + release->notes);
  log("updated to " + version + " \u2014 takes effect when Resolve next starts");
  return CycleOutcome::Updated;
}

}  // namespace vexmo
