#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "entry.h"
#include "platform/https.h"
#include "settings.h"
#include "timeline.h"

namespace {

// Puts the null device on descriptors 0 to 2 where they are closed, so that no file the program
// opens later takes one of their numbers and receives what is meant for standard error.
bool open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are open by now, so the null device lands on `fd`.
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null != fd) {
      if (null >= 0) ::close(null);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vexmo::timeline_mark("process start");
  // Launchd, an MDM script or a root shell may leave descriptors closed and the umask open;
  // nothing this root process creates may be writable by group or others.
  if (!open_standard_descriptors()) return 1;
  const mode_t inherited = ::umask(022);
  ::umask(inherited | 022);
  // Before any OpenSSL call (the payload digest is one), so that no configuration file can load
  // a provider or change TLS settings. A failure here fails every fetch with its own text.
  (void)vexmo::ignore_openssl_configuration();
  // Opening an archive converts every entry's time with mktime, and glibc looks at /etc/localtime
  // again on each call unless TZ names the zone: two system calls an entry, 7 of the 10 ms it
  // took to open the benchmark payload's 2,000 entries. Naming the same file keeps the zone.
  if (::getenv("TZ") == nullptr) (void)::setenv("TZ", ":/etc/localtime", 0);
  // A closed pipe on standard output or error must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  vexmo::timeline_mark("library initialisation");
  const std::vector<std::string_view> args(argv, argv + argc);
  const int status = vexmo::run_entry(args, vexmo::production_settings());
  vexmo::timeline_mark("mode returned");
  return status;
}
