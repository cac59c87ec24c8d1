// Runs the daemon loop for many cycles in one process against a loopback HTTPS server, installs,
// up-to-date cycles and failures in turn, and reports the open descriptors and resident memory
// at the start, after the warm-up and at the end. Exit status 1 when either grew after warm-up.
//
// vexmo-bench-soak [CYCLES]   (default 5000)

#include "support/soak.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "entry.h"
#include "plugin.h"

namespace {

constexpr std::uint64_t kDefaultCycles = 5000;
constexpr std::uint64_t kWarmUp = 30;
constexpr std::size_t kResidentSlackKib = 512;

void report(const char* when, std::uint64_t cycles, const vexmo::test::Usage& usage) {
  std::printf("%-9s cycles %6llu  descriptors %3zu  resident %7zu KiB\n", when,
              static_cast<unsigned long long>(cycles), usage.descriptors, usage.resident_kib);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t cycles = argc > 1 ? std::stoull(argv[1]) : kDefaultCycles;
  if (cycles < kWarmUp) {
    std::fprintf(stderr, "vexmo-bench-soak: at least %llu cycles\n",
                 static_cast<unsigned long long>(kWarmUp));
    return 2;
  }
  vexmo::test::SoakMachine machine;
  machine.prepare(1);
  // The log's echo of every cycle would bury the figures.
  std::fflush(stderr);
  const int saved_err = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  ::close(null);

  const vexmo::test::Usage start = vexmo::test::current_usage();
  vexmo::test::Usage warm, end;
  const auto began = std::chrono::steady_clock::now();
  vexmo::run_daemon_until(machine.settings(), [&](std::uint64_t done) {
    if (done == kWarmUp) warm = vexmo::test::current_usage();
    if (done == cycles) {
      end = vexmo::test::current_usage();
      return true;
    }
    machine.prepare(done + 1);
    return false;
  });
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_err);

  report("start", 0, start);
  report("warm", kWarmUp, warm);
  report("end", cycles, end);
  std::printf("%llu cycles in %.1f s; installed %s\n", static_cast<unsigned long long>(cycles),
              took.count(),
              vexmo::installed_version(machine.settings()).value_or("(none)").c_str());
  const bool flat = end.descriptors == warm.descriptors &&
                    end.resident_kib <= warm.resident_kib + kResidentSlackKib;
  std::printf("%s\n", flat ? "flat after warm-up" : "GREW after warm-up");
  return flat ? 0 : 1;
}
