#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "platform/descriptor.h"

extern char** environ;

namespace vexmo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65'536;
// How often a child whose pipes have ended is asked whether it has exited: soon at first, since
// most exit together with closing their output, within a fraction of a millisecond.
constexpr std::chrono::microseconds kFirstReapPause{50};
constexpr std::chrono::microseconds kLongestReapPause{20'000};

// A descriptor of this process that is not 0, 1 or 2 and closes on exec. A pipe opened while
// a standard descriptor is closed takes its number, and the child's own 0 to 2 must never
// depend on a duplication onto the same number (macOS keeps close-on-exec on that one).
bool above_standard(int fd, Descriptor& moved) {
  if (fd > STDERR_FILENO) {
    moved.reset(fd);
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
  }
  const Descriptor original(fd);
  moved.reset(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  return moved.is_open();
}

// Both ends close on exec and lie above 2; the child gets its copies through dup2.
bool open_pipe(Descriptor& read_end, Descriptor& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const bool read_moved = above_standard(fds[0], read_end);
  return above_standard(fds[1], write_end) && read_moved;
}

// The spawn attributes and file actions, destroyed when the value ends.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (have_actions_) ::posix_spawn_file_actions_destroy(&actions_);
    if (have_attr_) ::posix_spawnattr_destroy(&attr_);
  }

  // Standard input from the null device, standard output and error into the pipes' write ends
  // (both above 2), no other descriptor, the default action for the signals this process
  // ignores, and a process group of its own, which a time-out ends as a whole.
  [[nodiscard]] bool init(int out_fd, int err_fd) {
    if (::posix_spawn_file_actions_init(&actions_) != 0) return false;
    have_actions_ = true;
    if (::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0)
      return false;
    if (::posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO) != 0) return false;
    if (::posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO) != 0) return false;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    if (!keep_only_standard_descriptors(actions_, flags)) return false;

    if (::posix_spawnattr_init(&attr_) != 0) return false;
    have_attr_ = true;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (::posix_spawnattr_setsigdefault(&attr_, &defaults) != 0) return false;
    if (::posix_spawnattr_setpgroup(&attr_, 0) != 0) return false;  // its own pid
    return ::posix_spawnattr_setflags(&attr_, flags) == 0;
  }

  [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &actions_; }
  [[nodiscard]] const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool have_actions_ = false;
  bool have_attr_ = false;
};

// Milliseconds left until `deadline`, rounded up, as poll takes them; 0 once it has passed.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Reads both pipes as data arrives until each reports end of file, so a child that fills one
// of them never blocks. Standard error is read and dropped. False when the deadline passes or
// the output grows past `limit` first.
bool drain(Descriptor& out, Descriptor& err, std::string& output, Clock::time_point deadline,
           std::size_t limit) {
  std::vector<char> buffer(kReadChunk);
  Descriptor* const fds[2] = {&out, &err};
  while (out.get() >= 0 || err.get() >= 0) {
    const int wait = milliseconds_until(deadline);
    if (wait == 0) return false;
    std::array<pollfd, 2> polled{};
    for (int i = 0; i < 2; ++i) polled[i] = {fds[i]->get(), POLLIN, 0};  // poll skips -1
    const int ready = ::poll(polled.data(), polled.size(), wait);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t n = ::read(polled[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i]->reset();
      } else if (i == 0) {
        output.append(buffer.data(), static_cast<std::size_t>(n));
        if (output.size() > limit) return false;
      }
    }
  }
  return true;
}

enum class Reaped { Yes, NotYet, Lost };

// Waits for the child to exit until the deadline. Lost: it can no longer be waited for.
Reaped reap_until(pid_t pid, int& status, Clock::time_point deadline) {
  auto pause = kFirstReapPause;
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return Reaped::Yes;
    if (waited < 0 && errno != EINTR) return Reaped::Lost;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Reaped::NotYet;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    pause = std::min(pause * 2, kLongestReapPause);
  }
}

// Kills the child's process group and reaps the child. Its group still exists here: the group
// of an unreaped child cannot be given to another process. SIGKILL cannot be caught, so the wait
// ends as soon as the system has ended the child.
Reaped kill_and_reap(pid_t pid, int& status) {
  ::kill(-pid, SIGKILL);
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == pid ? Reaped::Yes : Reaped::Lost;
}

}  // namespace

std::optional<ProbeResult> run_probe(const std::filesystem::path& program,
                                     std::span<const std::string> arguments, ProbeLimits limits) {
  Descriptor out_read, out_write, err_read, err_write;
  if (!open_pipe(out_read, out_write) || !open_pipe(err_read, err_write)) return std::nullopt;
  SpawnSetup setup;
  if (!setup.init(out_write.get(), err_write.get())) return std::nullopt;

  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const auto deadline = Clock::now() + limits.time;
  pid_t pid = 0;
  if (::posix_spawn(&pid, program_text.c_str(), setup.actions(), setup.attr(), argv.data(),
                    environ) != 0)
    return std::nullopt;
  out_write.reset();
  err_write.reset();

  ProbeResult result{.exited_normally = false, .exit_status = 0, .cut_short = false, .output = {}};
  const bool drained = drain(out_read, err_read, result.output, deadline, limits.output);
  // Closing our ends lets a child still writing see a broken pipe instead of blocking.
  out_read.reset();
  err_read.reset();

  int status = 0;
  Reaped reaped = drained ? reap_until(pid, status, deadline) : Reaped::NotYet;
  if (reaped == Reaped::NotYet) {
    result.cut_short = true;
    reaped = kill_and_reap(pid, status);
  }
  if (reaped == Reaped::Lost) return result;  // the status is lost; the output still counts
  result.exited_normally = WIFEXITED(status);
  result.exit_status = result.exited_normally ? WEXITSTATUS(status) : 0;
  return result;
}

}  // namespace vexmo
