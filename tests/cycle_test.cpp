/*
 * Checks the update cycle from its parts up to whole runs: version parsing and comparison, the
 * lock file that keeps two cycles apart, and run_cycle() against a local TLS server. The CycleLock
 * tests work on files and forked processes directly. The CycleTest fixture serves a signed
 * manifest and payloads, and puts shell scripts in place of the host's probes, so that a test can
 * tell which probe ran. Most tests are tables: each row prepares a fresh machine folder, runs one
 * cycle, and compares the outcome, the complete log and what is left on disk. Because whole logs
 * are compared, a new or reworded log message in the cycle breaks rows here even when the
 * behaviour stays the same.
 */
#include "cycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manifest.h"
#include "platform/descriptor.h"
#include "plugin.h"
#include "schedule.h"
#include "support/signing.h"
#include "support/test_root.h"
#include "support/time_limits.h"
#include "support/tls_server.h"
#include "support/zip_builder.h"

namespace vexmo {

// googletest finds this through the namespace of CycleOutcome, so it has to stay outside the
// unnamed namespace below. The enumerator's number indexes kNames: the names must follow the order
// of the enumerators, and a new enumerator needs a name here or the index runs past the end.
void PrintTo(CycleOutcome outcome, std::ostream* out) {
  static constexpr const char* kNames[] = {"UpToDate", "Skipped", "Updated", "Failed"};
  *out << kNames[static_cast<int>(outcome)];
}

namespace {

// The text is split at dots, and each piece is trimmed and read as one number with at most one
// leading plus. A piece that does not read completely counts as 0 without spoiling its neighbours:
// "2.0.0-beta" ends in the piece "0-beta" and gives {2, 0, 0}, while "-1.5" gives {0, 5}. An empty
// piece is kept as 0, so "1..2" has three components. The last two rows sit on either side of the
// 64-bit limit: one more than the largest value reads as 0 and does not wrap or saturate.
TEST(ParseVersion, ReadsEachPieceOrZero) {
  const struct {
    std::string text;
    std::vector<std::uint64_t> components;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"", {0}},
      {" 1 . 2 ", {1, 2}},
      {"+3.1", {3, 1}},
      {"007.1", {7, 1}},
      {"1,2", {0}},
      {"1..2", {1, 0, 2}},
      {"1.2.", {1, 2, 0}},
      {"-1.5", {0, 5}},
      {"2.0.0-beta", {2, 0, 0}},
      {"v2.0", {0, 0}},
      {"++1", {0}},
      {"1 2", {0}},
      {"\xE3\x80\x80"
       "4\xC2\xA0",
       {4}},  // ideographic and no-break spaces trim
      {"18446744073709551615", {18446744073709551615u}},
      {"18446744073709551616", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.components);
  }
}

// The comparison works on the parsed components, so text that does not parse takes part as zeros.
// "v2.0" becomes {0, 0}, which makes "1.0" newer than it, and "2.0.0-beta" equals "2.0.0", so
// neither replaces the other. The last row differs by one at the top of the 64-bit range, which a
// comparison through floating point would miss.
TEST(IsNewer, OrdersNumericallyWithMissingComponentsAsZero) {
  const struct {
    std::string candidate, baseline;
    bool newer;
  } cases[] = {
      {"1.2.4", "1.2.3", true},
      {"1.2.3", "1.2.3", false},
      {"1.2.2", "1.2.3", false},
      {"1.10", "1.9", true},
      {"1.2.0", "1.2", false},
      {"1.2", "1.2.0", false},
      {"1.2.0.1", "1.2", true},
      {"2", "1.99.99", true},
      {"2.0.0-beta", "2.0.0", false},
      {"v2.0", "1.0", false},
      {"1.0", "v2.0", true},
      {"", "0.0.0", false},
      {"0.0.0", "", false},
      {"1.4.0", "0.0.0", true},
      {"19.1", "19.0.3", true},
      {"19.1", "19.1.0", false},
      {"18446744073709551615", "18446744073709551614", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate + " vs " + c.baseline);
    EXPECT_EQ(is_newer(c.candidate, c.baseline), c.newer);
  }
}

// The messages of the updater log, without their "[seconds] " stamps.
std::vector<std::string> log_lines(const Settings& settings) {
  const std::string text = test::read_file(settings.log_file);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed still counts. A text that ends in a line feed adds no empty
    // entry, because start then equals the size and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Only the first line of an entry carries a stamp. The later lines of a message that contains
    // line feeds come through unchanged, which the release notes test relies on.
    const std::size_t stamp_end = line.find("] ");
    if (line.starts_with('[') && stamp_end != std::string::npos) line.erase(0, stamp_end + 2);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Sets a file's modification time to `age_seconds` before now (negative: in the future).
void set_age(const std::filesystem::path& path, double age_seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Rounding down keeps the fraction between 0 and 1 for negative ages too. For 3600.9 the whole
  // part is 3600 and 900,000,000 ns are taken off the nanoseconds; if that goes below zero, a
  // second is borrowed. For -1 the whole part is -1, so the time moves one second ahead.
  const double whole = std::floor(age_seconds);
  long long sec = now.tv_sec - static_cast<long long>(whole);
  long long nsec = now.tv_nsec - std::llround((age_seconds - whole) * 1e9);
  if (nsec < 0) nsec += 1'000'000'000, --sec;
  // utimensat() takes the access time first and the modification time second; only the second one
  // is aged.
  const timespec times[2] = {now, {static_cast<time_t>(sec), static_cast<long>(nsec)}};
  // AT_SYMLINK_NOFOLLOW dates a link itself and not its target. A failed ASSERT in this helper
  // returns from the helper only: the calling test is marked as failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// These two must match the cycle's messages letter for letter, dash included, since the tests
// compare complete logs with them.
const std::string kSkipLine = "another updater is running \u2014 skipping this cycle";
const std::string kClearLine = "clearing a stale lock";

TEST(CycleLock, CreatesAnEmptyFileAndDeletesItOnRelease) {
  test::TestRoot root;
  const auto path = lock_path(root.settings);
  EXPECT_EQ(path, root.dir() / "Library/Application Support/Vexmo/Updater/updater.lock");
  {
    // The inner scope decides when the lock is released: its closing brace ends `lock`, and the
    // checks after it look at what the release left.
    auto lock = CycleLock::acquire(root.settings);
    ASSERT_TRUE(lock.has_value());
    struct stat status {};
    // lstat() does not follow links, so a link to an empty file would not pass as the regular file
    // expected here.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 0);
    // The refusal also holds within one process, so the lock does not depend on the contender
    // being another process. The refused attempt must leave the holder's file in place, which the
    // next check confirms.
    EXPECT_FALSE(CycleLock::acquire(root.settings).has_value());
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(root.settings.staging_dir));
  // The one line comes from the refused second attempt; taking and releasing a free lock logs
  // nothing.
  EXPECT_EQ(log_lines(root.settings), std::vector<std::string>{kSkipLine});
}

// The limit lies between 3600 and 3601 whole seconds. At 3600.9 the lock must still be respected,
// which leaves a tenth of a second between dating the file and judging it. A file dated one second
// ahead is a little less than that ahead when it is judged, and must still count as stale, so a
// difference cut off towards zero would not pass the last row.
TEST(CycleLock, ClearsALockOlderThanAnHourInWholeSeconds) {
  const struct {
    std::string name;
    double age_seconds;
    bool stale;
  } cases[] = {
      {"ten minutes old", 600, false},
      {"one hour and nine tenths of a second", 3600.9, false},
      {"one hour and one second", 3601, true},
      {"two hours old", 7200, true},
      {"an hour in the future", -3600, true},
      {"a second in the future", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestRoot root;
    const auto path = lock_path(root.settings);
    test::write_file(path, "");
    set_age(path, c.age_seconds);
    const auto lock = CycleLock::acquire(root.settings);
    EXPECT_EQ(lock.has_value(), c.stale);
    // Clearing a stale lock and then taking it logs the clearing alone; a lock that is respected
    // logs only the skip.
    const auto expected =
        c.stale ? std::vector<std::string>{kClearLine} : std::vector<std::string>{kSkipLine};
    EXPECT_EQ(log_lines(root.settings), expected);
    EXPECT_TRUE(std::filesystem::exists(path));  // held by us, or left to its owner
  }
}

// Whatever stands in the way, the answer is a skip and not an error. The old folder passes the age
// check and so logs the clearing, but it survives that, and creating the lock then fails: hence
// two lines for one attempt. In the last row a plain file takes the place of the folder two levels
// above the lock, so the folder that should hold the lock cannot be made.
TEST(CycleLock, SkipsWhenNothingCanBeCreatedAtThePath) {
  const struct {
    std::string name;
    std::function<void(const std::filesystem::path& lock)> prepare;
    std::vector<std::string> lines;
  } cases[] = {
      {"a fresh folder at the lock path",
       [](const auto& lock) { std::filesystem::create_directories(lock); },
       {kSkipLine}},
      {"an old folder at the lock path: cleared as files only, so it stays",
       [](const auto& lock) {
         std::filesystem::create_directories(lock);
         // The folder has to exist before it can be dated, so the age is set last.
         set_age(lock, 7200);
       },
       {kClearLine, kSkipLine}},
      {"the lock's folder cannot be created",
       [](const auto& lock) { test::write_file(lock.parent_path().parent_path(), "a file"); },
       {kSkipLine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestRoot root;
    const auto path = lock_path(root.settings);
    c.prepare(path);
    EXPECT_FALSE(CycleLock::acquire(root.settings).has_value());
    EXPECT_EQ(log_lines(root.settings), c.lines);
  }
}

TEST(CycleLock, ReleaseLeavesTheNextHoldersLock) {
  test::TestRoot root;
  const auto path = lock_path(root.settings);
  // An optional lets the first lock be released by reset() at a chosen moment, while the second
  // one is still held.
  std::optional<CycleLock> first;
  // The lock is moved out of `taken`, which ends with this statement. The moved-from value must
  // not delete the file, or making the hard link below would throw.
  if (auto taken = CycleLock::acquire(root.settings)) first.emplace(std::move(*taken));
  ASSERT_TRUE(first.has_value());
  // The first cycle's file goes while it runs (an administrator deletes it) and the next cycle
  // takes the lock. The extra name keeps the first file in use, so the system cannot give its
  // inode number to the next lock.
  std::filesystem::create_hard_link(path, root.dir() / "first.lock");
  std::filesystem::remove(path);
  {
    const auto next = CycleLock::acquire(root.settings);
    ASSERT_TRUE(next.has_value());
    // The first holder's file is no longer the one at the path. Its release has to notice that and
    // keep its hands off; deleting by name alone would let a third cycle in beside the second.
    first.reset();
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // The second lock is released by its own holder, and this time the file goes.
  EXPECT_FALSE(std::filesystem::exists(path));
  // Both acquisitions found the path free, so nothing was cleared or skipped and the log was not
  // even created.
  EXPECT_FALSE(std::filesystem::exists(root.settings.log_file));
}

// Another process for the lock tests. `take` runs in it (takes the folder guard, or the lock)
// and what it returns is kept until the process lets go: `hold` after go(), or else until this
// value ends. Its log lines' echo goes to the null device.
class OtherProcess {
 public:
  // Forks a child and returns once the child has reported whether take() succeeded. Two pipes
  // connect them: `ready` carries that one byte back, and `go` carries the signal to let go. The
  // child works on a copy of this process's memory, so what take() does to captured objects is not
  // seen here; only files and system locks are shared.
  OtherProcess(const std::function<std::shared_ptr<void>()>& take,
               std::optional<std::chrono::milliseconds> hold) {
    // The alarm ends a stuck child after this many seconds, so that the wait in the destructor
    // cannot block the test run for good.
    constexpr unsigned kChildSeconds = 20;
    int ready[2], go[2];
    // Without pipes there is no child: took() stays false, and the destructor finds nothing to
    // close or wait for.
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    // The child must leave through _exit(). Returning from here would run the rest of the tests a
    // second time in the child.
    if (pid_ == 0) {
      ::alarm(kChildSeconds);
      ::close(ready[0]);
      ::close(go[1]);  // or it would never see the end of file that lets go
      ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
      // Kept in a local so that the child decides when it is released. A null pointer means that
      // nothing was taken and is reported as 0.
      auto held = take();
      char byte = held ? 1 : 0;
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(go[0], &byte, 1);
      // The read before this returned on a byte from go() or on the end of file. With `hold` the
      // child now keeps its lock that much longer; without it, a second read waits for the end of
      // file, so go() alone does not make such a child let go.
      if (hold) {
        std::this_thread::sleep_for(*hold);
      } else {
        (void)!::read(go[0], &byte, 1);
      }
      // _exit() runs no destructors, so the release has to happen explicitly; without it a lock
      // file would stay behind as after a crash.
      held.reset();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char byte = 0;
    // Blocks until the child has run take(). If the child dies first, the pipe closes and the read
    // returns 0, which leaves took_ false. That works only because the parent has already closed
    // its own copy of the write end.
    took_ = ::read(ready[0], &byte, 1) == 1 && byte == 1;
    ::close(ready[0]);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  ~OtherProcess() {
    // The order matters: closing the pipe is what wakes a child that has no `hold`. Waiting first
    // would last until the child's alarm.
    if (go_ >= 0) ::close(go_);  // an end of file lets go
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  [[nodiscard]] bool took() const { return took_; }
  void go() { (void)!::write(go_, "g", 1); }
  // Ends it as a crash would: nothing it holds is released by it.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child has been reaped, so its number may already belong to another process; -1 keeps the
    // destructor from waiting for it.
    pid_ = -1;
  }

 private:
  // -1 stands for no child to wait for, be it that none was started or that kill() has reaped it.
  pid_t pid_ = -1;
  int go_ = -1;
  bool took_ = false;
};

// Locks the folder itself, not a file in it, and waits as long as it takes. The lock belongs to
// the open descriptor, so it lasts as long as the returned pointer keeps that descriptor open.
// shared_ptr<void> lets OtherProcess keep this guard or a cycle lock alike and still destroy each
// correctly.
std::shared_ptr<void> take_folder_guard(const std::filesystem::path& folder) {
  // O_DIRECTORY makes the open fail on anything but a folder, and the folder has to exist already;
  // the caller ensures that by writing the lock file into it first.
  auto guard = std::make_shared<Descriptor>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!guard->is_open() || ::flock(guard->get(), LOCK_EX) != 0) return nullptr;
  return guard;
}

// The folder guard is waited for a bounded time, and a guard held past it skips the cycle: no
// lock is cleared or created without it. A stale lock waits in both cases.
TEST(CycleLock, WaitsForTheFolderGuardABoundedTime) {
  using std::chrono::milliseconds;
  constexpr milliseconds kWait{500};
  // The upper bound is generous, as it only tells a bounded wait from an endless one; the lower
  // bound is the exact one.
  constexpr auto kSlack = test::stretched(std::chrono::seconds(3));
  const struct {
    std::string name;
    std::optional<milliseconds> held;  // after acquiring starts; none: until it has ended
    bool acquired;
    std::vector<std::string> lines;
  } cases[] = {
      {"held 200 ms, less than the wait", milliseconds(200), true, {kClearLine}},
      {"held past the wait", std::nullopt, false, {kSkipLine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestRoot root;
    root.settings.lock_guard_wait = kWait;
    const auto path = lock_path(root.settings);
    test::write_file(path, "");
    // A stale lock tells the two rows apart in the log and on disk: with the guard it is cleared,
    // without the guard it must be left alone although its age would allow clearing.
    set_age(path, 7200);
    OtherProcess other([&] { return take_folder_guard(path.parent_path()); }, c.held);
    ASSERT_TRUE(other.took());

    // The clock starts before go(), so the other process's 200 ms lie fully inside the measured
    // time and the lower bound cannot fail by a scheduling delay.
    const auto start = std::chrono::steady_clock::now();
    other.go();
    // The temporary result dies at the end of this statement, so a lock that was taken is released
    // at once. That is why the file is expected to be gone in the row that acquires it.
    const bool acquired = CycleLock::acquire(root.settings).has_value();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(acquired, c.acquired);
    // The expected wait is the time the guard is held, 200 ms, or the whole limit of 500 ms when
    // it is held until the end.
    EXPECT_GE(waited, c.held.value_or(kWait));
    EXPECT_LT(waited, c.held.value_or(kWait) + kSlack);
    EXPECT_EQ(log_lines(root.settings), c.lines);
    EXPECT_EQ(std::filesystem::exists(path), !c.acquired);  // released, or left as it was
  }
}

// A lock whose holder still runs is never cleared, however old or new it looks; one whose holder
// was killed is cleared once it is older than an hour. Exactly one cycle holds the lock.
TEST(CycleLock, ClearsOnlyALockWhoseHolderIsGone) {
  const struct {
    std::string name;
    double age_seconds;
    bool holder_killed, acquired;
    std::vector<std::string> lines;
  } cases[] = {
      {"holder runs past the stale age", 7200, false, false, {kSkipLine}},
      {"holder's lock dated in the future", -3600, false, false, {kSkipLine}},
      {"holder killed, lock two hours old", 7200, true, true, {kClearLine}},
      {"holder killed, lock ten minutes old", 600, true, false, {kSkipLine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestRoot root;
    const auto path = lock_path(root.settings);
    OtherProcess holder(
        [&] {
          // This pointer is not null even if the acquisition failed, so took() says here only that
          // the attempt has been made. If no lock file came of it, set_age() below fails.
          return std::make_shared<std::expected<CycleLock, CycleOutcome>>(
              CycleLock::acquire(root.settings));
        },
        std::nullopt);
    ASSERT_TRUE(holder.took());
    // kill() returns after the child has been reaped. By then the system has closed the child's
    // descriptors, while the lock file is still at the path, as after a real crash.
    if (c.holder_killed) holder.kill();
    // The holder creates the file, so its age can be set only now. Dating it does not disturb the
    // holder, which shows that age alone must not decide.
    set_age(path, c.age_seconds);

    const auto lock = CycleLock::acquire(root.settings);
    EXPECT_EQ(lock.has_value(), c.acquired);
    EXPECT_EQ(log_lines(root.settings), c.lines);
    // The file is there in each row: either it is now ours, or it was left as found.
    EXPECT_TRUE(std::filesystem::exists(path));
  }
}

// Several processes that find the same stale lock at the same moment: at most one may hold the
// lock at any time.
TEST(CycleLock, ContendersForOneStaleLockNeverHoldItTogether) {
  // With 6 processes and 150 rounds there are 900 attempts, six for each stale lock. Many rounds
  // are needed because the moment between judging a lock and replacing it is short.
  constexpr int kProcesses = 6;
  constexpr int kRounds = 150;
  constexpr auto kDeadline = std::chrono::seconds(30);
  // Lives in memory shared with the children. `round` is the latest round opened, `finished`
  // counts attempts over all rounds, `holders` is the number holding the lock right now,
  // `overlaps` counts entries that found another holder, and `acquisitions` counts successes.
  // Sharing it between processes relies on atomic<int> being lock-free.
  struct Shared {
    std::atomic<int> round, finished, holders, overlaps, acquisitions;
  };
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  // Must be constructed before the first fork, so that the children find live counters, all at
  // zero.
  auto* shared = new (memory) Shared{};

  test::TestRoot root;
  const auto path = lock_path(root.settings);
  // Fixed before the forks, so parent and children give up at the same moment.
  const auto give_up = std::chrono::steady_clock::now() + kDeadline;
  // Spins so that the contenders start as close together as possible. Returns false once the
  // common deadline has passed, even if the condition is about to come true.
  const auto wait_for = [&](auto done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  };

  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);  // the log's echo of every attempt
      for (int r = 1; r <= kRounds; ++r) {
        // An exit code of 2 reaches the parent's status check, so a child that ran out of time
        // fails the test.
        if (!wait_for([&] { return shared->round.load() >= r; })) ::_exit(2);
        if (const auto lock = CycleLock::acquire(root.settings)) {
          // fetch_add() returns the count before the addition. The only holder sees 0; a second
          // one arriving in the meantime sees 1 and records an overlap. The 2 ms sleep that
          // follows gives such an overlap time to happen.
          if (shared->holders.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
          ++shared->acquisitions;
          ::usleep(2000);
          // The count goes down before the lock is released at the end of this block. In the
          // reverse order another process could rightly take the lock while this one is still
          // counted, and an overlap would be reported that did not happen.
          shared->holders.fetch_sub(1);
        }
        // Counts the attempt whether or not it got the lock, as the parent waits for a fixed
        // number.
        shared->finished.fetch_add(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }

  bool in_time = true;
  for (int r = 1; r <= kRounds && in_time; ++r) {
    // Safe to write only because the previous round has ended completely: no child is inside
    // acquire() or holds the lock when the new stale file appears.
    test::write_file(path, "");
    set_age(path, 7200);
    // Opens the round last. Were it opened before the file is dated, a child could meet a fresh
    // lock and rightly skip it.
    shared->round.store(r);
    // `finished` is not reset between rounds, so round 2 ends at 12 and round 150 at 900.
    in_time = wait_for([&] { return shared->finished.load() == r * kProcesses; });
  }
  // Each child is waited for, so that none outlives the test. Killing is kept for a missed
  // deadline, and a killed child then fails the status check.
  for (const pid_t pid : children) {
    if (!in_time) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(in_time);
  EXPECT_EQ(shared->overlaps.load(), 0);
  // At least one contender has to win each round, or the stale lock would not have been cleared.
  // More than one may win, because a child that tries after the winner's release finds the path
  // free.
  EXPECT_GE(shared->acquisitions.load(), kRounds);
  EXPECT_FALSE(std::filesystem::exists(path));
  ::munmap(memory, sizeof(Shared));
}

test::Response respond(std::string body, int status = 200) {
  test::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// The plugin files of release 1.4.0 as its payload holds them below com.vexmo.resolve/, and the
// tree listing of the folder they install, written out by hand.
const std::map<std::string, std::string> kPluginFiles = {
    {"manifest.xml", "<Id>com.vexmo.resolve</Id><Version>1.4.0</Version>"},
    {"main.js", "require('./js/app.js');"},
    {"js/app.js", "app();"},
};
// One line of the listing: a letter for the kind, the size in bytes, the digest and the path. For
// js/app.js, whose content has 6 characters, it begins with "F 6 ". A path that is not in
// kPluginFiles throws.
std::string file_line(const std::string& path) {
  const std::string& content = kPluginFiles.at(path);
  return "F " + std::to_string(content.size()) + " " + test::sha256_hex(content) + " " + path +
         "\n";
}
// Entries stand in the order of their paths and a folder carries no size or digest. The order and
// every byte count, since only the digest of this text goes into the manifest. The definition has
// to stay below kPluginFiles, because variables in one file are initialised from top to bottom.
const std::string kPluginListing =
    "D js\n" + file_line("js/app.js") + file_line("main.js") + file_line("manifest.xml");

// A download host with a signed manifest and payloads, and the host's probes as scripts that
// note each run.
class CycleTest : public ::testing::Test {
 protected:
  // The machine is set up in the body, because its settings need the server's address and both
  // keys, which are members and ready by then.
  CycleTest() : server_(pki_, [this](const std::string& path) { return answer(path); }) {
    new_machine();
  }

  // A fresh machine that uses the same download host.
  void new_machine() {
    // Replaces the previous machine and all its settings. Tests therefore call this first and
    // write files or change settings afterwards; anything done before is lost. The routes of the
    // server are not reset and carry over to the next row.
    machine_ = std::make_unique<test::TestRoot>();
    settings().download_host = server_.host();
    settings().trust_roots_pem = pki_.ca_pem;
    settings().manifest_public_key = key_.public_key_base64;
  }

  Settings& settings() { return machine_->settings; }
  std::string url(const std::string& path) { return "https://" + server_.host() + path; }

  void serve(const std::string& path, test::Response response) {
    // The server reads the same map through answer(), so the lock lets a request see either the
    // old response or the new one, not a half-written one.
    const std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
  }
  // Signs exactly the text that is served. Without a signer the fixture's own key is used, the one
  // new_machine() puts into the settings.
  void serve_release(const nlohmann::json& release, const test::TestKey* signer = nullptr) {
    serve("/resolve/manifest.json",
          respond(test::sign_manifest(signer ? *signer : key_, release.dump())));
  }
  // The address lies on a host other than the download host and the digest is a dummy, so a cycle
  // that gets as far as installing ends there with a refused download. That suits tests of the
  // decisions. An empty min_host means that there is no minimum.
  static nlohmann::json release(const std::string& version, const std::string& min_host = "") {
    return {{"version", version},
            {"url", "https://elsewhere.test/plugin.zip"},
            {"sha256", "00"},
            {"notes", ""},
            {"min_resolve_version", min_host}};
  }

  // Release 1.4.0 with a payload that installs; returns the payload.
  std::string serve_installable_release(const std::string& notes = "",
                                        const test::TestKey* signer = nullptr) {
    const std::string payload = test::build_zip({
        {"com.vexmo.resolve/manifest.xml", "<Id>com.vexmo.resolve</Id><Version>1.4.0</Version>"},
        {"com.vexmo.resolve/main.js", "main();"},
    });
    serve("/p/1.4.0.zip", respond(payload));
    auto json = release("1.4.0");
    // Address and digest now belong to the payload just served, which lets the download pass both
    // checks.
    json["url"] = url("/p/1.4.0.zip");
    json["sha256"] = test::sha256_hex(payload);
    json["notes"] = notes;
    serve_release(json, signer);
    return payload;
  }

  // Writes the manifest file alone. That is enough for the version to be read, but it is not a
  // complete plugin.
  void install_plugin(const std::string& version) {
    test::write_file(plugin_dir(settings()) / "manifest.xml",
                     "<Id>com.vexmo.resolve</Id><Version>" + version + "</Version>");
  }
  // The host version the plutil stand-in prints; nothing makes it exit with 1.
  void set_host_version(const std::optional<std::string>& version) {
    install_probe(settings().plutil_program,
                  version ? "echo '" + *version + "'" : std::string("exit 1"));
  }
  // In both cases the script answers with a list of processes. Not running means a list without
  // the host, which differs from a probe that fails or stays silent.
  void set_running(bool running) {
    install_probe(settings().ps_program,
                  running ? "echo launchd; echo 'DaVinci Resolve'" : std::string("echo launchd"));
  }
  // Looks for the marker that scripts from install_probe() leave. It stays until it is removed or
  // the machine is replaced, and scripts that a test writes itself do not leave one.
  bool ran(const std::filesystem::path& program) {
    return std::filesystem::exists(program.string() + ".ran");
  }
  bool lock_exists() { return std::filesystem::exists(lock_path(settings())); }

  // Release 1.4.0 with kPluginFiles and their tree; `extra` adds or replaces members. Returns the
  // payload.
  std::string serve_release_with_tree(const nlohmann::json& extra = nlohmann::json::object()) {
    std::vector<test::ZipEntry> entries;
    for (const auto& [path, content] : kPluginFiles) {
      entries.emplace_back("com.vexmo.resolve/" + path, content);
    }
    const std::string payload = test::build_zip(entries);
    serve("/p/1.4.0.zip", respond(payload));
    auto json = release("1.4.0");
    json["url"] = url("/p/1.4.0.zip");
    json["sha256"] = test::sha256_hex(payload);
    // The digest covers the handwritten listing and not one computed from the payload, so it
    // checks the cycle's own listing independently.
    json["tree"] = test::sha256_hex(kPluginListing);
    for (const auto& [member, value] : extra.items()) {
      // A null value takes the member out altogether, which is how a test gets a release without
      // `tree`.
      if (value.is_null()) {
        json.erase(member);
      } else {
        json[member] = value;
      }
    }
    serve_release(json);
    return payload;
  }

  // Held through a pointer so that new_machine() can swap it in the middle of a test.
  std::unique_ptr<test::TestRoot> machine_;
  // Keys are made once per test and outlive each machine, so a row can go on using the same signer
  // after new_machine().
  test::TestKey key_ = test::make_test_key();
  test::TestPki pki_ = test::make_test_pki();

 private:
  test::Response answer(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto found = routes_.find(path);
    // An unset path answers 404, which also serves as the missing manifest in the failure test.
    if (found == routes_.end()) return respond("not here", 404);
    return found->second;
  }
  void install_probe(const std::filesystem::path& program, const std::string& body) {
    // The marker is made before the body runs, so a probe that exits with 1 still counts as having
    // run. The path is put between single quotes and must not contain one itself.
    test::write_file(program, "#!/bin/sh\n: > '" + program.string() + ".ran'\n" + body + "\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }

  std::mutex mutex_;
  std::map<std::string, test::Response> routes_;

 protected:
  // Declared last on purpose: members are built in order and destroyed in reverse, so the keys,
  // the routes and their mutex exist before the first request and until the server has stopped.
  test::TlsServer server_;
};

// A machine without a plugin is reported as installed 0.0.0.
const std::string kDeferring =
    "1.4.0 available (installed 0.0.0) \u2014 deferring, Resolve is running";

// The order is: compare versions, check the host's minimum version, ask whether the host runs,
// install. The two flags at the end of each row show how far the cycle got. With a minimum of
// 19.1, a host at 19.0.3 stops the cycle before ps is asked, while 19.1.0 equals the minimum and
// passes. An unreadable host version does not stop the cycle.
TEST_F(CycleTest, DecidesInTheFixedOrder) {
  const struct {
    std::string name;
    std::optional<std::string> installed;
    std::string version, min_host;
    std::optional<std::string> host;
    bool running;
    CycleOutcome outcome;
    std::vector<std::string> lines;
    bool plutil_ran, ps_ran;
  } cases[] = {
      {"equal release: up to date, host never consulted",
       "1.4.0",
       "1.4.0",
       "19.1",
       "19.0",
       true,
       CycleOutcome::UpToDate,
       {"up to date at 1.4.0"},
       false,
       false},
      {"older release: never a downgrade",
       "2.0.0",
       "1.4.0",
       "",
       "19.0",
       true,
       CycleOutcome::UpToDate,
       {"up to date at 2.0.0"},
       false,
       false},
      {"host too old: holding, even while it runs",
       std::nullopt,
       "1.4.0",
       "19.1",
       "19.0.3",
       true,
       CycleOutcome::Skipped,
       {"1.4.0 needs Resolve 19.1 but this host is 19.0.3 \u2014 holding"},
       true,
       false},
      {"host at the minimum goes on",
       std::nullopt,
       "1.4.0",
       "19.1",
       "19.1.0",
       true,
       CycleOutcome::Skipped,
       {kDeferring},
       true,
       true},
      {"host version unreadable: proceeding",
       "1.3.0",
       "1.4.0",
       "19.1",
       std::nullopt,
       true,
       CycleOutcome::Skipped,
       {"could not read the Resolve version; proceeding",
        "1.4.0 available (installed 1.3.0) \u2014 deferring, Resolve is running"},
       true,
       true},
      {"no minimum: the host version is never read",
       std::nullopt,
       "1.4.0",
       "",
       "19.0",
       true,
       CycleOutcome::Skipped,
       {kDeferring},
       false,
       true},
      {"installation fails",
       std::nullopt,
       "1.4.0",
       "",
       "19.0",
       false,
       CycleOutcome::Failed,
       {"updating 0.0.0 -> 1.4.0",
        "update to 1.4.0 failed: download failed: refusing non-Vexmo URL: "
        "https://elsewhere.test/plugin.zip"},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_machine();
    if (c.installed) install_plugin(*c.installed);
    serve_release(release(c.version, c.min_host));
    set_host_version(c.host);
    set_running(c.running);

    EXPECT_EQ(run_cycle(settings()), c.outcome);
    EXPECT_EQ(log_lines(settings()), c.lines);
    EXPECT_EQ(ran(settings().plutil_program), c.plutil_ran);
    EXPECT_EQ(ran(settings().ps_program), c.ps_ran);
    // The lock has to go with the cycle whatever the outcome, failures included.
    EXPECT_FALSE(lock_exists());
  }
}

TEST_F(CycleTest, ManifestFailureLogsExactlyItsMessage) {
  install_plugin("1.0.0");
  set_host_version("19.0");
  set_running(false);
  const test::TestKey other = test::make_test_key();
  const struct {
    std::string name;
    // Nothing means that no manifest is served. That row has to come first, because a manifest
    // served by a later row stays on the server.
    std::optional<test::Response> manifest;
  } cases[] = {
      {"not found", std::nullopt},
      {"signed with another key", respond(test::sign_manifest(other, release("9.0.0").dump()))},
      {"not JSON", respond("<html>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one machine, so the log of the previous row is removed to leave one cycle's
    // lines for the comparison.
    std::filesystem::remove(settings().log_file);
    if (c.manifest) serve("/resolve/manifest.json", *c.manifest);
    // The expected text comes from a direct fetch of the same response. The test thus pins that
    // the cycle logs that error unchanged and adds nothing, without repeating the wording here.
    const auto expected = fetch_manifest(settings());
    ASSERT_FALSE(expected.has_value());

    EXPECT_EQ(run_cycle(settings()), CycleOutcome::Failed);
    EXPECT_EQ(log_lines(settings()), std::vector<std::string>{expected.error().message()});
    EXPECT_FALSE(ran(settings().plutil_program));
    EXPECT_FALSE(ran(settings().ps_program));
    EXPECT_FALSE(lock_exists());
  }
}

TEST_F(CycleTest, LockHeldElsewhereSkipsBeforeAnythingIsFetched) {
  // No process holds this file; being fresh is enough for it to be respected.
  test::write_file(lock_path(settings()), "");
  serve_release(release("1.4.0"));
  EXPECT_EQ(run_cycle(settings()), CycleOutcome::Skipped);
  EXPECT_EQ(log_lines(settings()), std::vector<std::string>{kSkipLine});
  // No request at all shows that the lock is taken before the manifest is fetched.
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_TRUE(lock_exists());
}

// No updater makes a link at the lock path, so one there is stale whatever its age: it goes as a
// link, what it names stays as it was, and the cycle runs.
TEST_F(CycleTest, ALinkAtTheLockPathIsClearedAndTheCycleGoesOn) {
  const struct {
    std::string name;
    std::string target;  // relative to the test root; empty: nothing there
    bool folder;
  } cases[] = {
      {"a link that leads nowhere", "", false},
      {"a link to a fresh file", "elsewhere.lock", false},
      {"a link to a folder", "elsewhere", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_machine();
    install_plugin("1.4.0");
    serve_release(release("1.4.0"));
    const auto lock = lock_path(settings());
    const auto target = machine_->dir() / (c.target.empty() ? "nowhere" : c.target);
    if (c.folder) {
      std::filesystem::create_directories(target / "kept");
    } else if (!c.target.empty()) {
      test::write_file(target, "kept");
    }
    std::filesystem::create_directories(lock.parent_path());
    // The link is brand new, so its age cannot be the reason for clearing it.
    std::filesystem::create_symlink(target, lock);

    EXPECT_EQ(run_cycle(settings()), CycleOutcome::UpToDate);
    EXPECT_EQ(log_lines(settings()), (std::vector<std::string>{kClearLine, "up to date at 1.4.0"}));
    // symlink_status() looks at the link itself. A plain exists() would follow it and report a
    // dangling link as absent even if it were still there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lock)));
    if (c.folder) {
      // The folder's content must survive: clearing removes the link and does not reach through
      // it.
      EXPECT_TRUE(std::filesystem::is_directory(target / "kept"));
    } else if (!c.target.empty()) {
      EXPECT_EQ(test::read_file(target), "kept");
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    }
  }
}

// A work folder that a local user could have redirected fails the cycle before anything is
// fetched, and the lock is neither cleared nor made where the way leads: an abandoned lock there
// stays as it was, and nothing joins it.
TEST_F(CycleTest, UntrustedWorkFolderFailsBeforeTheLockIsTaken) {
  constexpr uid_t kOtherUser = 4242;
  const struct {
    std::string name;
    // Giving a folder to another user takes root, so such a row is passed over when the tests run
    // as anyone else.
    bool needs_root;
    // Makes the way to the work folder one to refuse; returns the folder refused.
    std::function<std::filesystem::path(const std::filesystem::path& work)> arrange;
    std::string reason;
  } cases[] = {
      {"Updater a link to another folder", false,
       [](const auto& work) {
         const auto elsewhere = work.parent_path() / "elsewhere";
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_directory_symlink(elsewhere, work);
         return work;
       },
       "is a symbolic link"},
      {"Vexmo of another user", true,
       [](const auto& work) {
         std::filesystem::create_directories(work);
         EXPECT_EQ(::chown(work.parent_path().c_str(), kOtherUser, kOtherUser), 0);
         return work.parent_path();
       },
       "is owned by uid 4242, not 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    new_machine();
    serve_release(release("1.4.0"));
    const auto work = settings().staging_dir.parent_path();
    const auto refused = c.arrange(work);
    const auto abandoned = lock_path(settings());
    // Written after the arrangement, so in the first row the path leads through the link and the
    // file lands in the other folder. That is exactly the place the cycle must not touch.
    test::write_file(abandoned, "");
    set_age(abandoned, 7200);
    struct stat before {};
    ASSERT_EQ(::stat(abandoned.c_str(), &before), 0);

    EXPECT_EQ(run_cycle(settings()), CycleOutcome::Failed);
    EXPECT_EQ(log_lines(settings()), std::vector<std::string>{refused.string() + " " + c.reason});
    EXPECT_EQ(server_.requests(), 0);
    struct stat after {};
    EXPECT_EQ(::stat(abandoned.c_str(), &after), 0);
    // The same inode number and time show that the file was neither replaced nor dated anew,
    // although at two hours old it would normally be cleared.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    const std::filesystem::directory_iterator entries(work), end;
    // The abandoned lock is the one entry: no new lock and no staging folder were made beside it.
    EXPECT_EQ(std::distance(entries, end), 1);
  }
}

TEST_F(CycleTest, UpdatesAndLogsTheNotes) {
  const struct {
    std::string name;
    std::optional<std::string> installed;
    std::string notes;
  } cases[] = {
      {"first installation with notes", std::nullopt, "Faster timeline export.\nFixes."},
      {"update without notes", "1.3.9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settings().log_file);
    // Both rows use the same machine, so the plugin left by the first has to go before the second
    // installs its own starting version.
    std::filesystem::remove_all(plugin_dir(settings()));
    if (c.installed) install_plugin(*c.installed);
    // The host's own module, which installing copies into the plugin folder. Its content does not
    // matter here.
    test::write_file(settings().bridge_module_candidates[0], "bridge");
    set_running(false);
    const std::string payload = serve_installable_release(c.notes);
    // The server's count runs on over both rows, so only the difference belongs to this cycle.
    const int resumed_before = server_.resumed();

    EXPECT_EQ(run_cycle(settings()), CycleOutcome::Updated);
    // One full TLS handshake per cycle: the download resumes the manifest's session.
    EXPECT_EQ(server_.resumed() - resumed_before, 1);
    const std::string installed = c.installed.value_or("0.0.0");
    std::vector<std::string> expected = {
        "updating " + installed + " -> 1.4.0",
        "downloaded " + std::to_string(payload.size()) + " bytes",
        "payload digest verified: " + test::sha256_hex(payload),
    };
    if (!c.notes.empty()) {  // the notes' own line feed splits the entry in two
      expected.push_back("release notes: Faster timeline export.");
      expected.push_back("Fixes.");
    }
    expected.push_back("updated to 1.4.0 \u2014 takes effect when Resolve next starts");
    EXPECT_EQ(log_lines(settings()), expected);
    // The version is read back from the plugin folder, so the log's claim is checked against the
    // files.
    EXPECT_EQ(installed_version(settings()), "1.4.0");
    EXPECT_FALSE(lock_exists());
  }
}

// A host that starts while the payload downloads keeps its plugin folder: Resolve is asked again
// right before the swap. The staging stays for the next cycle to empty.
TEST_F(CycleTest, DefersWhenResolveStartsBeforeTheSwap) {
  install_plugin("1.3.0");
  test::write_file(settings().bridge_module_candidates[0], "bridge");
  // Not running when first asked, running from the second time on.
  const auto asked = settings().ps_program.string() + ".asked";
  // The first call finds no marker, prints nothing and creates the marker; each later call prints
  // the host's name. The cycle therefore passes its first check and is stopped by the second.
  test::write_file(settings().ps_program, "#!/bin/sh\nif [ -e '" + asked +
                                              "' ]; then echo 'DaVinci Resolve'; fi\n: > '" +
                                              asked + "'\n");
  ASSERT_EQ(::chmod(settings().ps_program.c_str(), 0755), 0);
  const std::string payload = serve_installable_release();

  EXPECT_EQ(run_cycle(settings()), CycleOutcome::Skipped);
  // The download and the digest check come before the deferral, which shows that the second
  // question is asked after the payload is ready.
  EXPECT_EQ(log_lines(settings()),
            (std::vector<std::string>{
                "updating 1.3.0 -> 1.4.0",
                "downloaded " + std::to_string(payload.size()) + " bytes",
                "payload digest verified: " + test::sha256_hex(payload),
                "1.4.0 available (installed 1.3.0) \u2014 deferring, Resolve is running",
            }));
  EXPECT_EQ(installed_version(settings()), "1.3.0");
  // The module would be in the plugin folder had the swap taken place.
  EXPECT_FALSE(std::filesystem::exists(plugin_dir(settings()) / "WorkflowIntegration.node"));
  EXPECT_TRUE(std::filesystem::exists(settings().staging_dir));
  EXPECT_FALSE(lock_exists());
}

// Text that cannot be read marks the test as failed and yields a default time, so the test goes on
// without dereferencing nothing.
UtcTime utc(std::string_view text) {
  const auto time = parse_utc_time(text);
  EXPECT_TRUE(time) << text;
  return time.value_or(UtcTime{});
}

// A release of the installed version that names its tree: the installed plugin is read and
// installed again, as an update of 1.4.0 over itself, when its files, modes or host module
// differ from what that release installs.
TEST_F(CycleTest, ReinstallsAReleaseOfItsOwnVersionThatTheInstalledPluginDoesNotMatch) {
  const std::string files_differ = "installed 1.4.0 does not match the release \u2014 reinstalling";
  const std::string bridge_differs =
      "Resolve's WorkflowIntegration.node has changed \u2014 reinstalling 1.4.0";
  const UtcTime published = utc("2025-03-01T12:00:00Z");
  // A function and not a stored path, because new_machine() changes the plugin's folder for each
  // row, after the table has been built.
  const auto plugin = [&] { return plugin_dir(settings()); };
  const struct {
    std::string name;
    // Runs after a real installation, so each row differs from an intact plugin in just what this
    // changes.
    std::function<void()> damage;
    std::string reason;  // empty: up to date
    bool running = false;
    nlohmann::json extra = nlohmann::json::object();
  } cases[] = {
      {"intact: up to date, nothing downloaded", [] {}, ""},
      {"a changed file", [&] { test::write_file(plugin() / "main.js", "evil();"); }, files_differ},
      {"a file of the same size changed",
       [&] { test::write_file(plugin() / "js/app.js", "ap2();"); }, files_differ},
      {"a missing file", [&] { std::filesystem::remove(plugin() / "js/app.js"); }, files_differ},
      {"an extra file", [&] { test::write_file(plugin() / "js/extra.js", ""); }, files_differ},
      {"an extra empty folder", [&] { std::filesystem::create_directory(plugin() / "more"); },
       files_differ},
      {"a file writable by all",
       [&] { ASSERT_EQ(::chmod((plugin() / "main.js").c_str(), 0666), 0); }, files_differ},
      {"a folder closed to others", [&] { ASSERT_EQ(::chmod((plugin() / "js").c_str(), 0700), 0); },
       files_differ},
      {"a link in place of a file",
       [&] {
         std::filesystem::remove(plugin() / "main.js");
         // The link's target need not exist: being a link where a file belongs is the difference.
         std::filesystem::create_symlink(machine_->dir() / "elsewhere.js", plugin() / "main.js");
       },
       files_differ},
      {"files and module both differ: the files are named",
       [&] {
         test::write_file(plugin() / "main.js", "evil();");
         test::write_file(settings().bridge_module_candidates[0], "bridge 2");
       },
       files_differ},
      {"the host's module changed",
       [&] { test::write_file(settings().bridge_module_candidates[0], "bridge 2"); },
       bridge_differs},
      {"the installed module is gone",
       [&] { std::filesystem::remove(plugin() / "WorkflowIntegration.node"); }, bridge_differs},
      {"the installed module writable by all",
       [&] { ASSERT_EQ(::chmod((plugin() / "WorkflowIntegration.node").c_str(), 0666), 0); },
       bridge_differs},
      {"the host has no module: not compared",
       [&] { std::filesystem::remove(settings().bridge_module_candidates[0]); }, ""},
      {"Resolve running defers the repair",
       [&] { test::write_file(plugin() / "main.js", "evil();"); }, files_differ, true},
      {"the rollout does not apply: the release is this Mac's already",
       [&] { test::write_file(plugin() / "main.js", "evil();"); },
       files_differ,
       false,
       {{"published", "2025-03-01T12:00:00Z"}, {"rollout_hours", "10"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_machine();
    settings().machine_id_file = machine_->dir() / "machine-id";
    test::write_file(settings().machine_id_file, "m1\n");  // whose turn is 12:09:02
    // One second before this machine's turn in a ten-hour window. If the repair waited for the
    // rollout, the last row would be skipped; the other rows name no window and are not affected.
    settings().now = [&] { return published + std::chrono::seconds(541); };
    test::write_file(settings().bridge_module_candidates[0], "bridge");
    set_running(false);
    serve_release_with_tree();
    // The first cycle installs the plugin for real, so files, modes and the host's module are what
    // the updater itself leaves. Without that the intact row could not be up to date.
    ASSERT_EQ(run_cycle(settings()), CycleOutcome::Updated);
    std::filesystem::remove(settings().log_file);
    const std::string payload = serve_release_with_tree(c.extra);
    c.damage();
    set_running(c.running);
    // The first cycle has left its marker; it is removed so that ran() speaks for the second cycle
    // alone.
    std::filesystem::remove(settings().ps_program.string() + ".ran");

    const CycleOutcome outcome = run_cycle(settings());
    if (c.reason.empty()) {
      EXPECT_EQ(outcome, CycleOutcome::UpToDate);
      EXPECT_EQ(log_lines(settings()), std::vector<std::string>{"up to date at 1.4.0"});
      // A plugin that matches is settled before anyone asks whether the host runs.
      EXPECT_FALSE(ran(settings().ps_program));
    } else if (c.running) {
      EXPECT_EQ(outcome, CycleOutcome::Skipped);
      EXPECT_EQ(
          log_lines(settings()),
          (std::vector<std::string>{
              c.reason, "1.4.0 available (installed 1.4.0) \u2014 deferring, Resolve is running"}));
      // A deferred repair leaves the damaged file as it was until a later cycle.
      EXPECT_EQ(test::read_file(plugin() / "main.js"), "evil();");
    } else {
      EXPECT_EQ(outcome, CycleOutcome::Updated);
      EXPECT_EQ(log_lines(settings()),
                (std::vector<std::string>{
                    c.reason,
                    "updating 1.4.0 -> 1.4.0",
                    "downloaded " + std::to_string(payload.size()) + " bytes",
                    "payload digest verified: " + test::sha256_hex(payload),
                    "updated to 1.4.0 \u2014 takes effect when Resolve next starts",
                }));
      for (const auto& [path, content] : kPluginFiles) {
        EXPECT_EQ(test::read_file(plugin() / path), content) << path;
      }
      // Compared with the host's module as it is now, so the row with "bridge 2" must end with the
      // new module and not the one installed first.
      EXPECT_EQ(test::read_file(plugin() / "WorkflowIntegration.node"),
                test::read_file(settings().bridge_module_candidates[0]));
      // Installed again, it matches: the next cycle finds it up to date.
      std::filesystem::remove(settings().log_file);
      // Guards against a reinstallation that repeats in every cycle, as would happen if the check
      // and the installer disagreed about modes or the listing.
      EXPECT_EQ(run_cycle(settings()), CycleOutcome::UpToDate);
    }
    EXPECT_FALSE(lock_exists());
  }
}

// Only a release of the installed version that names its tree is checked: without `tree`, or
// older than the plugin, a damaged plugin stays up to date.
TEST_F(CycleTest, NoTreeOrAnOlderReleaseLeavesADamagedPluginAlone) {
  for (const std::string installed : {"1.4.0", "2.0.0"}) {
    SCOPED_TRACE(installed);
    new_machine();
    test::write_file(settings().bridge_module_candidates[0], "bridge");
    set_running(false);
    install_plugin(installed);
    test::write_file(plugin_dir(settings()) / "main.js", "damaged();");
    // The null removes `tree` from the release, so 1.4.0 has nothing to be compared with. For
    // 2.0.0 the tree stays, and the older version alone must prevent the check.
    serve_release_with_tree(installed == "1.4.0" ? nlohmann::json{{"tree", nullptr}}
                                                 : nlohmann::json::object());
    EXPECT_EQ(run_cycle(settings()), CycleOutcome::UpToDate);
    EXPECT_EQ(log_lines(settings()), std::vector<std::string>{"up to date at " + installed});
    EXPECT_EQ(test::read_file(plugin_dir(settings()) / "main.js"), "damaged();");
  }
}

// A release spread over a window: before this machine's turn it is skipped without the host
// being consulted; from its turn on the cycle goes on as without a rollout (here to the deferral,
// Resolve running). The turns: "m1" 542 s into a 10-hour window, "mac-132" at its very start in
// a 1-hour window, a machine without an identifier at the end.
TEST_F(CycleTest, RolloutSkipsUntilThisMachinesTurn) {
  const UtcTime published = utc("2025-03-01T12:00:00Z");
  // The turn is the publishing time plus the machine's share of the window: 542 s are nine minutes
  // and two seconds, hence 12:09:02. At 541 s the cycle waits, at 542 s it goes on. Without an
  // identifier the whole window passes, 36000 s for ten hours, so 35999 s is still too early.
  const std::string rolling =
      "1.4.0 available (installed 1.3.0) \u2014 rolling out, this Mac's "
      "turn comes at ";
  const std::string deferring =
      "1.4.0 available (installed 1.3.0) \u2014 deferring, Resolve is running";
  const struct {
    std::string name;
    std::optional<std::string> machine;  // nothing: no identifier file
    std::optional<std::string> rollout_hours;
    // A clock a day behind is treated as standing at the publishing time. "mac-132", whose turn is
    // the very start, therefore goes on at once, while "m1" still waits for its 542 s.
    long now_after_published;  // seconds; negative: a clock before `published`
    std::string installed;
    CycleOutcome outcome;
    std::string line;
  } cases[] = {
      {"before the turn", "m1", "10", 541, "1.3.0", CycleOutcome::Skipped,
       rolling + "2025-03-01T12:09:02Z"},
      {"at the turn", "m1", "10", 542, "1.3.0", CycleOutcome::Skipped, deferring},
      {"after the turn", "m1", "10", 20000, "1.3.0", CycleOutcome::Skipped, deferring},
      {"clock before published, turn later", "m1", "10", -86400, "1.3.0", CycleOutcome::Skipped,
       rolling + "2025-03-01T12:09:02Z"},
      {"clock before published counts as published", "mac-132", "1", -86400, "1.3.0",
       CycleOutcome::Skipped, deferring},
      {"no identifier: the end of the window", std::nullopt, "10", 35999, "1.3.0",
       CycleOutcome::Skipped, rolling + "2025-03-01T22:00:00Z"},
      {"no identifier, window over", std::nullopt, "10", 36000, "1.3.0", CycleOutcome::Skipped,
       deferring},
      {"published without a window: everyone's at once", "m1", std::nullopt, 0, "1.3.0",
       CycleOutcome::Skipped, deferring},
      {"up to date: no rollout to wait for", "m1", "10", 0, "1.4.0", CycleOutcome::UpToDate,
       "up to date at 1.4.0"},
      {"no plugin: nothing to guard, so no turn to wait for", "m1", "10", 0, "",
       CycleOutcome::Skipped,
       "1.4.0 available (installed 0.0.0) \u2014 deferring, Resolve is running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_machine();
    if (!c.installed.empty()) install_plugin(c.installed);
    settings().machine_id_file = machine_->dir() / "machine-id";
    if (c.machine) test::write_file(settings().machine_id_file, *c.machine + "\n");
    settings().now = [&] { return published + std::chrono::seconds(c.now_after_published); };
    // The minimum makes the cycle ask for the host's version once it gets past the rollout, and
    // 19.2 meets it. That way both probes show whether the cycle went on.
    auto json = release("1.4.0", "19.1");
    json["published"] = "2025-03-01T12:00:00Z";
    if (c.rollout_hours) json["rollout_hours"] = *c.rollout_hours;
    serve_release(json);
    set_host_version("19.2");
    set_running(true);

    EXPECT_EQ(run_cycle(settings()), c.outcome);
    EXPECT_EQ(log_lines(settings()), std::vector<std::string>{c.line});
    // Derived from the expected line: only a cycle that ends in the deferral has got past the
    // rollout, and it must have asked both probes.
    const bool went_on = c.line.ends_with("deferring, Resolve is running");
    EXPECT_EQ(ran(settings().plutil_program), went_on);
    EXPECT_EQ(ran(settings().ps_program), went_on);
    EXPECT_FALSE(lock_exists());
  }
}

// An expired manifest installs nothing and fails the cycle, even with the plugin up to date, so
// that a feed frozen in the past shows. It is judged before the rollout: the release here is
// spread over the hour before it expires, and this machine, without an identifier, would take
// its turn at the end.
TEST_F(CycleTest, ExpiredManifestFailsBeforeTheVersionsAreCompared) {
  const UtcTime expires = utc("2025-03-01T12:00:00Z");
  const std::string expired =
      "manifest expired at 2025-03-01T12:00:00Z \u2014 not installing 1.4.0";
  const struct {
    std::string name;
    std::string installed;
    // The manifest is valid up to the second before it expires; at 0 it already counts as expired.
    // The longest row is 400 days late.
    long now_after_expiry;
    CycleOutcome outcome;
    std::string line;
  } cases[] = {
      {"a second before", "1.3.0", -1, CycleOutcome::Skipped,
       "1.4.0 available (installed 1.3.0) \u2014 rolling out, but the manifest expires at "
       "2025-03-01T12:00:00Z before this Mac's turn"},
      {"at the moment it expires", "1.3.0", 0, CycleOutcome::Failed, expired},
      {"long after", "1.3.0", 86400 * 400, CycleOutcome::Failed, expired},
      {"up to date, expired", "1.4.0", 1, CycleOutcome::Failed, expired},
      {"up to date, not expired", "1.4.0", -1, CycleOutcome::UpToDate, "up to date at 1.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_machine();
    install_plugin(c.installed);
    // This file is not created, which puts the machine's turn at the end of the window: 11:00 plus
    // one hour is 12:00, the moment the manifest expires. The first row therefore reports a turn
    // that the manifest does not live to see.
    settings().machine_id_file = machine_->dir() / "no-machine-id";
    settings().now = [&] { return expires + std::chrono::seconds(c.now_after_expiry); };
    auto json = release("1.4.0");
    json["published"] = "2025-03-01T11:00:00Z";
    json["rollout_hours"] = "1";
    json["expires"] = "2025-03-01T12:00:00Z";
    serve_release(json);
    set_running(true);

    EXPECT_EQ(run_cycle(settings()), c.outcome);
    EXPECT_EQ(log_lines(settings()), std::vector<std::string>{c.line});
    // None of the rows gets as far as asking whether the host runs: expiry, rollout or equal
    // versions end each of them earlier.
    EXPECT_FALSE(ran(settings().ps_program));
    EXPECT_FALSE(lock_exists());
  }
}

// The key setting may hold several keys: a release signed by either of two installs, one by a
// third key is refused.
TEST_F(CycleTest, TwoKeysTrustEitherAndRefuseAThird) {
  const test::TestKey second = test::make_test_key(), third = test::make_test_key();
  const struct {
    std::string name;
    const test::TestKey* signer;
    CycleOutcome outcome;
  } cases[] = {
      {"the first key", &key_, CycleOutcome::Updated},
      {"the second key", &second, CycleOutcome::Updated},
      {"a third key", &third, CycleOutcome::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_machine();
    // Set after new_machine(), which puts a single key here. The keys are separated by a comma,
    // and the order must not matter: the second row signs with the second one.
    settings().manifest_public_key = key_.public_key_base64 + "," + second.public_key_base64;
    test::write_file(settings().bridge_module_candidates[0], "bridge");
    set_running(false);
    serve_installable_release("", c.signer);

    EXPECT_EQ(run_cycle(settings()), c.outcome);
    const auto lines = log_lines(settings());
    if (c.outcome == CycleOutcome::Updated) {
      EXPECT_EQ(lines.back(), "updated to 1.4.0 \u2014 takes effect when Resolve next starts");
      EXPECT_EQ(installed_version(settings()), "1.4.0");
    } else {
      // A signature by an unlisted key stops the cycle at the manifest, so this is the complete
      // log and no plugin appears.
      EXPECT_EQ(lines, std::vector<std::string>{"manifest signature did not verify"});
      EXPECT_FALSE(installed_version(settings()));
    }
  }
}

// A ps that never answers defers the cycle; a plutil that never answers lets it proceed. Each
// ends at its time limit and the lock goes with the cycle.
TEST_F(CycleTest, ProbesThatNeverAnswerEndAtTheirLimit) {
  constexpr auto kLimit = std::chrono::milliseconds(300);
  // The rest of the cycle, on a busy machine.
  constexpr auto kSlack = test::stretched(std::chrono::seconds(5));
  // exec replaces the shell by sleep, so ending the probe's process ends the sleeper too and
  // leaves no child behind.
  const std::string never = "#!/bin/sh\nexec sleep 60\n";
  const struct {
    std::string name;
    bool ps_answers;
    CycleOutcome outcome;
    std::vector<std::string> lines;
  } cases[] = {
      {"ps never answers",
       false,
       CycleOutcome::Skipped,
       {"could not read the Resolve version; proceeding", kDeferring}},
      {"plutil never answers",
       true,
       CycleOutcome::Failed,
       {"could not read the Resolve version; proceeding", "updating 0.0.0 -> 1.4.0",
        "update to 1.4.0 failed: download failed: refusing non-Vexmo URL: "
        "https://elsewhere.test/plugin.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_machine();
    settings().probe_timeout = kLimit;
    // The minimum makes the cycle ask plutil, which stays silent in both rows.
    serve_release(release("1.4.0", "19.1"));
    test::write_file(settings().plutil_program, never);
    ASSERT_EQ(::chmod(settings().plutil_program.c_str(), 0755), 0);
    if (c.ps_answers) {
      set_running(false);
    } else {
      test::write_file(settings().ps_program, never);
      ASSERT_EQ(::chmod(settings().ps_program.c_str(), 0755), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_cycle(settings()), c.outcome);
    const auto took = std::chrono::steady_clock::now() - start;
    // plutil uses up its 300 ms in both rows. When ps is silent too, the limits add up to at least
    // 600 ms, since the probes run one after the other. The upper bound allows for both limits and
    // the rest of the cycle, far below the 60 s a probe would sleep.
    EXPECT_GE(took, (c.ps_answers ? 1 : 2) * kLimit);
    EXPECT_LT(took, 2 * kLimit + kSlack);
    EXPECT_EQ(log_lines(settings()), c.lines);
    EXPECT_FALSE(lock_exists());
  }
}

}  // namespace
}  // namespace vexmo
