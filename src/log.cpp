#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "platform/descriptor.h"
#include "platform/files.h"

namespace vexmo {
namespace {

// The log is moved aside once it has grown strictly larger than this.
constexpr off_t kRotationThreshold = 1'048'576;
constexpr mode_t kLogFolderMode = 0755;

// Whole seconds since 1970; a clock set earlier reads as 0.
long long unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<long long>(seconds);
}

// Only a regular file with no other name takes the line: a hard link planted at the log's name
// would otherwise have it append to whatever file the link shares. Its owner does not matter: a
// log that another user came to own must go on taking lines and rotating.
bool is_log_file(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// The program's own log folder loses any bit beyond 0755: nobody else may add or swap files in
// it (a folder made under an umask of 0 was open to all).
void tighten_log_folder(int dir) {
  struct stat status {};
  if (::fstat(dir, &status) == 0 && status.st_uid == ::geteuid() &&
      (status.st_mode & 07777 & ~kLogFolderMode) != 0) {
    (void)::fchmod(dir, status.st_mode & kLogFolderMode);
  }
}

}  // namespace

void log_message(const Settings& settings, std::string_view message) {
  // Appended piece by piece: GCC 12 misreads the chained operator+ form as an overlapping copy.
  std::string line;
  line.reserve(message.size() + 24);
  line += '[';
  line += std::to_string(unix_seconds());
  line += "] ";
  line += message;
  line += '\n';

  // The echo comes first and does not depend on the file; a closed standard error just fails.
  (void)write_all(STDERR_FILENO, line);

  const std::filesystem::path& log_file = settings.log_file;
  const std::filesystem::path log_dir = log_file.parent_path();
  std::error_code ignored;
  std::filesystem::create_directories(log_dir, ignored);

  // A link anywhere on the way to the log directory could steer the writes anywhere; every later
  // step works relative to the directory opened here.
  const Descriptor dir = open_without_links(AT_FDCWD, log_dir.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!dir.is_open()) return;
  tighten_log_folder(dir.get());

  const std::string name = log_file.filename().string();
  struct stat status {};
  if (::fstatat(dir.get(), name.c_str(), &status, 0) == 0 && status.st_size > kRotationThreshold) {
    const std::string rotated = name + ".1";
    (void)::renameat(dir.get(), name.c_str(), dir.get(), rotated.c_str());
  }

  // Non-blocking, so a FIFO planted at the name cannot hold the program.
  const Descriptor file(
      ::openat(dir.get(), name.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!file.is_open() || !is_log_file(file.get())) return;
  (void)write_all(file.get(), line);
}

}  // namespace vexmo
