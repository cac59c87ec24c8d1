// Runs a command and writes "{wall seconds} {peak resident KiB} {exit status} {start} {end}" to
// a file, the start and end in seconds of the monotonic clock, which a timeline build of the
// updater stamps its stages with too.
//
// A child started from a large process reports that process's peak as its own (Linux carries
// the peak across exec), so the benchmark starts every contender through this small program.
//
// vexmo-bench-measure RESULT_FILE PROGRAM [ARGUMENT...]

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vexmo-bench-measure RESULT_FILE PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[2]);
    return 2;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 2;
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);

  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  std::FILE* result = std::fopen(argv[1], "w");
  if (result == nullptr) return 2;
#ifdef __APPLE__
  const long peak_kib = usage.ru_maxrss / 1024;  // bytes there
#else
  const long peak_kib = usage.ru_maxrss;
#endif
  std::fprintf(result, "%.6f %ld %d %ld.%06ld %ld.%06ld\n", seconds, peak_kib,
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
               static_cast<long>(start.tv_sec), start.tv_nsec / 1000, static_cast<long>(end.tv_sec),
               end.tv_nsec / 1000);
  return std::fclose(result) == 0 ? 0 : 2;
}
