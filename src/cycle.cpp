#include "cycle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "host.h"
#include "install/install.h"
#include "installed_tree.h"
#include "log.h"
#include "manifest.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/https.h"
#include "platform/machine_id.h"
#include "plugin.h"
#include "schedule.h"
#include "text.h"
#include "timeline.h"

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

constexpr const char* kLockName = "updater.lock";

std::filesystem::path lock_path(const Settings& settings) {
  return settings.staging_dir.parent_path() / kLockName;
}

namespace {

// A lock left by a cycle that never released it is cleared once it is older than this.
constexpr std::chrono::seconds kStaleLockAge{3600};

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

bool locks_unsupported(int error_number) {
  return error_number == EOPNOTSUPP || error_number == ENOTSUP || error_number == ENOLCK;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Clearing a stale lock and creating a new one are two steps, and so are checking the lock on
// release and deleting it. Every acquirer and releaser holds an advisory lock on the lock's
// folder across its steps, so two processes cannot each delete the lock the other has just
// created. The folder is root's alone, so only another updater can hold the guard, and only for
// a few system calls: one that is held past the wait belongs to an updater that is stuck, and the
// cycle is skipped. Only where the volume refuses locks on folders do the steps run unguarded.
// The lock itself stays the file.
class FolderGuard {
 public:
  enum class State { Held, Busy, Unsupported };

  FolderGuard(int folder, std::chrono::milliseconds wait) : folder_(folder) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (::flock(folder_, LOCK_EX | LOCK_NB) != 0) {
      if (locks_unsupported(errno)) {
        state_ = State::Unsupported;
        return;
      }
      if (std::chrono::steady_clock::now() >= give_up) {
        state_ = State::Busy;
        return;
      }
      std::this_thread::sleep_for(kGuardRetry);
    }
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  // The folder stays open with the lock that holds it, so the guard is let go explicitly.
  ~FolderGuard() {
    if (state_ == State::Held) ::flock(folder_, LOCK_UN);
  }

  [[nodiscard]] State state() const { return state_; }

 private:
  int folder_;
  State state_ = State::Held;
};

// True when the lock file in `folder` was stale and its holder is gone; it is then deleted as a
// file, whether or not that succeeds. A holder keeps its file locked for the whole cycle, so a
// lock whose file can be locked here has no live holder, however old or new it looks. A link
// there is never followed: no updater makes one, so it is stale whatever its age, and it goes
// as a link, leaving what it names alone.
bool clear_if_stale(int folder) {
  struct stat status {};
  if (::fstatat(folder, kLockName, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(status.st_mode)) {
    ::unlinkat(folder, kLockName, 0);
    return true;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (!is_stale(modification_time(status), now)) return false;

  const Descriptor file(
      ::openat(folder, kLockName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) return false;
  struct stat locked {};
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && !locks_unsupported(errno)) return false;
  // The name must still name the file just locked, not one put there since.
  if (::fstat(file.get(), &locked) != 0 ||
      ::fstatat(folder, kLockName, &status, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(locked, status))
    return false;
  ::unlinkat(folder, kLockName, 0);
  return true;
}

// The new lock file in `folder`, open and locked for as long as the cycle holds it.
std::optional<Descriptor> create_exclusively(int folder, CycleLock::FileId& created) {
  int fd = -1;
  do {
    fd = ::openat(folder, kLockName,
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  Descriptor file(fd);
  struct stat status {};
  const bool locked = ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 || locks_unsupported(errno);
  if (!locked || ::fstat(file.get(), &status) != 0) {
    // A lock that release could not recognise, or that looks abandoned while its holder runs.
    ::unlinkat(folder, kLockName, 0);
    return std::nullopt;
  }
  created = CycleLock::FileId{.device = status.st_dev, .inode = status.st_ino};
  return file;
}

}  // namespace

std::expected<CycleLock, CycleOutcome> CycleLock::acquire(const Settings& settings) {
  const std::string skipping = "another updater is running \u2014 skipping this cycle";
  // A folder on the way that is not to be trusted would let a local user choose where the lock is
  // created and deleted; it fails the cycle as it would fail the installation. A folder that
  // cannot be made or opened (no rights, a file in the way) leaves nowhere to take the lock.
  auto folder = open_work_folder(settings);
  if (!folder) {
    if (!names_a_folder(folder.error())) {
      log_message(settings, skipping);
      return std::unexpected(CycleOutcome::Skipped);
    }
    // Nothing was unpacked: the folder check's own words say what is wrong.
    log_message(settings, folder.error());
    return std::unexpected(CycleOutcome::Failed);
  }

  bool cleared = false;
  std::optional<Descriptor> file;
  FileId created{};
  {
    const FolderGuard guard(folder->get(), settings.lock_guard_wait);
    if (guard.state() != FolderGuard::State::Busy) {
      cleared = clear_if_stale(folder->get());
      file = create_exclusively(folder->get(), created);
    }
  }
  // Logged once the guard is dropped: a slow log must not hold up the other acquirers.
  if (cleared) log_message(settings, "clearing a stale lock");
  if (!file) {
    log_message(settings, skipping);
    return std::unexpected(CycleOutcome::Skipped);
  }
  return CycleLock(std::move(*folder), std::move(*file), created, settings.lock_guard_wait);
}

// The file is deleted before its lock is dropped, so no acquirer finds it unlocked. Nobody else
// deletes a file whose lock this holder keeps, so the release does not depend on the guard; it
// takes it for a volume without file locks.
CycleLock::~CycleLock() {
  if (!folder_.is_open()) return;
  const FolderGuard guard(folder_.get(), guard_wait_);
  struct stat status {};
  if (::fstatat(folder_.get(), kLockName, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == created_.device && status.st_ino == created_.inode)
    ::unlinkat(folder_.get(), kLockName, 0);
  timeline_mark("lock release");
}

namespace {

// For a release of the installed version that names its tree, the line that says why the
// installed plugin is to be installed again; nothing when it matches, or when there is nothing
// to check.
std::optional<std::string> reinstall_reason(const Settings& settings, const Release& release,
                                            const std::optional<std::string>& installed) {
  if (release.tree.empty() || !installed || is_newer(*installed, release.version)) {
    return std::nullopt;
  }
  const InstalledTree state = check_installed_tree(settings, release.tree);
  timeline_mark("installed tree");
  switch (state) {
    case InstalledTree::Matches:
      return std::nullopt;
    case InstalledTree::FilesDiffer:
      return "installed " + release.version + " does not match the release \u2014 reinstalling";
    case InstalledTree::BridgeModuleDiffers:
      return "Resolve's WorkflowIntegration.node has changed \u2014 reinstalling " +
             release.version;
  }
  return std::nullopt;
}

}  // namespace

CycleOutcome run_cycle(const Settings& settings) {
  const auto lock = CycleLock::acquire(settings);
  if (!lock) return lock.error();
  timeline_mark("lock");
  const auto log = [&](const std::string& message) { log_message(settings, message); };

  const std::optional<std::string> installed_read = installed_version(settings);
  timeline_mark("installed version");
  // The payload comes from the manifest's host: its download resumes the manifest's TLS session.
  HttpsSession https;
  const auto release = fetch_manifest(settings, &https);
  if (!release) {
    log(release.error().message());
    return CycleOutcome::Failed;
  }
  const std::string installed = installed_read.value_or("0.0.0");
  const std::string& version = release->version;
  const UtcTime now = std::chrono::floor<std::chrono::seconds>(settings.now());

  // Before the versions, so that a frozen feed shows even while the plugin is up to date.
  if (release->expires && now >= *release->expires) {
    log("manifest expired at " + utc_time_text(*release->expires) + " \u2014 not installing " +
        version);
    return CycleOutcome::Failed;
  }

  // Never downgrade; an older release, or an equal one whose tree the installed plugin matches,
  // ends the cycle before the host is consulted. An equal one it does not match is installed
  // again, as an update of that version over itself.
  const bool newer = is_newer(version, installed);
  const std::optional<std::string> reinstalling =
      newer ? std::nullopt : reinstall_reason(settings, *release, installed_read);
  if (!newer && !reinstalling) {
    log("up to date at " + installed);
    return CycleOutcome::UpToDate;
  }
  if (reinstalling) log(*reinstalling);

  // Before its turn the release is not yet this machine's, so the host is not consulted either:
  // a hold or a deferral would speak of a release it may not take for days. The rollout guards
  // the Macs whose plugin works; a Mac without one has nothing to lose, and installs at once. A
  // release being installed again is this machine's already.
  const auto rollout = rollout_of(*release);
  if (rollout && installed_read && !reinstalling) {
    const UtcTime turn = rollout_turn(*rollout, version, machine_identifier(settings));
    // A clock before the release was signed counts as the moment it was signed.
    if (std::max(now, rollout->published) < turn) {
      const std::string available = version + " available (installed " + installed + ")";
      // A turn the manifest does not live to see is no turn: the vendor must sign again first.
      if (release->expires && turn >= *release->expires) {
        log(available + " \u2014 rolling out, but the manifest expires at " +
            utc_time_text(*release->expires) + " before this Mac's turn");
      } else {
        log(available + " \u2014 rolling out, this Mac's turn comes at " + utc_time_text(turn));
      }
      return CycleOutcome::Skipped;
    }
  }

  if (!release->min_resolve_version.empty()) {
    const auto host = resolve_version(settings);
    timeline_mark("host version probe");
    if (!host) {
      log("could not read the Resolve version; proceeding");
    } else if (is_newer(release->min_resolve_version, *host)) {
      log(version + " needs Resolve " + release->min_resolve_version + " but this host is " +
          *host + " \u2014 holding");
      return CycleOutcome::Skipped;
    }
  }

  const std::string deferring =
      version + " available (installed " + installed + ") \u2014 deferring, Resolve is running";
  const bool running = resolve_running(settings);
  timeline_mark("process probe");
  if (running) {
    log(deferring);
    return CycleOutcome::Skipped;
  }

  log("updating " + installed + " -> " + version);
  // The download may take minutes: a host started meanwhile must not have its plugin folder
  // replaced under it. The staging is left for the next cycle to empty.
  bool deferred = false;
  const auto installed_release = install_release(
      settings, *release,
      [&] {
        deferred = resolve_running(settings);
        timeline_mark("second process probe");
        return deferred;
      },
      &https);
  if (!installed_release) {
    log("update to " + version + " failed: " + installed_release.error().message());
    return CycleOutcome::Failed;
  }
  if (deferred) {
    log(deferring);
    return CycleOutcome::Skipped;
  }
  if (!release->notes.empty()) log("release notes: " + release->notes);
  log("updated to " + version + " \u2014 takes effect when Resolve next starts");
  timeline_mark("closing log lines");
  return CycleOutcome::Updated;
}

}  // namespace vexmo
