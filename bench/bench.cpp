// Times a whole installation of a plugin payload of about 85 MiB from a loopback HTTPS server
// against the shell commands an administrator would otherwise run on the same files, in one
// run, and reports wall-time ratios and the peak resident memory of each; and the installation
// stage by stage, extracting with one worker and with all, with each inflater built in.
//
// vexmo-bench WORK_DIR [RUNS]
// vexmo-bench WORK_DIR --payload    (makes the payload if needed; prints its path, digest, version)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "install/inflate.h"
#include "install/install.h"
#include "payload.h"
#include "support/tls_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vexmo::bench::PayloadFacts;

constexpr std::string_view kVersion = "1.4.0";
constexpr std::string_view kPayloadStamp = "payload v1";  // bump when the generator changes
constexpr int kDefaultRuns = 5;
constexpr std::size_t kBridgeModuleSize = 512 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

// The installation reads the payload once, as it arrives, where a script reads it three times
// (download, digest, unpack), and unpacks on every core.
constexpr double kGoalRatio = 0.65;
constexpr long kGoalPeakKib = 24 * 1024;

struct Measure {
  double seconds = 0;
  long peak_kib = 0;  // largest resident set of the process and anything it waited for
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Runs a program found on the search path (or by its path) with its output in the given files,
// through the measuring launcher, which reports the wall time and the peak of that one child.
Measure run(const fs::path& work, const std::vector<std::string>& command,
            const fs::path& out = "/dev/null", const fs::path& err = "/dev/null") {
  const fs::path result = work / "measure.txt";
  std::vector<std::string> launched = {VEXMO_BENCH_MEASURE, result.string()};
  launched.insert(launched.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (const auto& arg : launched) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644) != 0) {
    throw std::runtime_error("posix_spawn_file_actions failed");
  }
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + launched[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");

  std::istringstream fields(read_all(result));
  Measure measure;
  int exit_status = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !(fields >> measure.seconds >> measure.peak_kib >> exit_status) || exit_status != 0) {
    throw std::runtime_error(command[0] + " failed: " + read_all(err));
  }
  return measure;
}

// The payload is slow to compress, so it is kept between runs of the benchmark.
PayloadFacts payload_in(const fs::path& work) {
  const fs::path stamp = work / "payload.stamp";
  const fs::path archive = work / "payload.zip";
  std::istringstream saved(read_all(stamp));
  std::string line;
  PayloadFacts facts;
  if (std::getline(saved, line) && line == kPayloadStamp &&
      saved >> facts.files >> facts.unpacked_bytes >> facts.archive_bytes && fs::exists(archive) &&
      fs::file_size(archive) == facts.archive_bytes) {
    return facts;
  }
  std::printf("generating the payload (once)...\n");
  std::fflush(stdout);
  facts = vexmo::bench::write_payload(work / "payload-tree", archive, std::string(kVersion));
  fs::remove_all(work / "payload-tree");
  write_all(stamp, std::string(kPayloadStamp) + "\n" + std::to_string(facts.files) + " " +
                       std::to_string(facts.unpacked_bytes) + " " +
                       std::to_string(facts.archive_bytes) + "\n");
  return facts;
}

// A fresh output folder for one contender, its earlier output gone, and nothing of the last run
// still waiting to be written back.
fs::path fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::sync();
  return dir;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Contender {
  explicit Contender(std::string contender_name) : name(std::move(contender_name)) {}
  std::string name;
  std::vector<std::string> steps;  // in order of first appearance
  std::map<std::string, std::vector<double>> step_seconds;
  std::map<std::string, long> step_peak_kib;
  std::vector<double> seconds;
  long peak_kib = 0;

  void record(const std::vector<std::pair<std::string, Measure>>& measures) {
    double total = 0;
    for (const auto& [step, measure] : measures) {
      if (!step_seconds.contains(step)) steps.push_back(step);
      step_seconds[step].push_back(measure.seconds);
      step_peak_kib[step] = std::max(step_peak_kib[step], measure.peak_kib);
      total += measure.seconds;
      peak_kib = std::max(peak_kib, measure.peak_kib);
    }
    seconds.push_back(total);
  }
};

// The "{stage} {seconds} {peak KiB so far}" lines that vexmo-bench-install --stages prints.
std::vector<std::pair<std::string, Measure>> stage_times(const fs::path& file) {
  std::vector<std::pair<std::string, Measure>> stages;
  std::istringstream lines(read_all(file));
  std::string stage;
  Measure measure;
  while (lines >> stage >> measure.seconds >> measure.peak_kib) stages.push_back({stage, measure});
  return stages;
}

// Runs one more installation under strace and shows every open of the payload's path: the file
// is created once and read through that same descriptor from then on.
void report_payload_opens(const fs::path& work, const std::vector<std::string>& install) {
  const fs::path trace = work / "opens.trace";
  std::vector<std::string> traced = {
      "strace", "-f", "-qq", "-e", "trace=open,openat,openat2,creat", "-o", trace.string()};
  traced.insert(traced.end(), install.begin(), install.end());
  try {
    (void)run(work, traced, "/dev/null", work / "step.log");
  } catch (const std::exception& error) {
    std::printf("\nopens of payload.zip: not counted (%s)\n", error.what());
    return;
  }
  std::vector<std::string> opens;
  std::istringstream lines(read_all(trace));
  for (std::string line; std::getline(lines, line);) {
    // By path, or by name relative to the staging folder.
    if (line.find("payload.zip\"") != std::string::npos) opens.push_back(line);
  }
  std::printf("\nopens of payload.zip in one installation (strace): %zu\n", opens.size());
  for (const auto& line : opens) std::printf("  %s\n", line.c_str());
}

// Seconds to read every entry of the archive through one reader into memory and no further: the
// inflating part of extraction, the rest being the writing.
double inflate_alone(const fs::path& archive_path, vexmo::Inflater inflater) {
  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) throw std::runtime_error("cannot open " + archive_path.string());
  std::vector<char> buffer(65'536);
  const auto start = std::chrono::steady_clock::now();
  {
    vexmo::EntryReader entry;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
      if (!entry.open(archive, static_cast<zip_uint64_t>(i), inflater)) {
        throw std::runtime_error(entry.error());
      }
      zip_int64_t got = 0;
      while ((got = entry.read(buffer.data(), buffer.size())) > 0) {
      }
      if (got < 0) throw std::runtime_error(entry.error());
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  zip_discard(archive);
  return took.count();
}

// The system's load averages over 1, 5 and 15 minutes: timings on a busy machine say less.
std::string load_average() {
  double loads[3] = {};
  if (::getloadavg(loads, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", loads[0], loads[1], loads[2]);
  return text;
}

}  // namespace

int main(int argc, char** argv) try {
  const bool payload_only = argc == 3 && std::string_view(argv[2]) == "--payload";
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: vexmo-bench WORK_DIR [RUNS | --payload]\n");
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int runs = argc == 3 && !payload_only ? std::stoi(argv[2]) : kDefaultRuns;
  if (runs < 1) throw std::runtime_error("RUNS must be at least 1");
  fs::create_directories(work);

  const PayloadFacts facts = payload_in(work);
  const fs::path archive = work / "payload.zip";
  const auto digest = vexmo::sha256_hex_of_file(archive);
  if (!digest) throw std::runtime_error("cannot read the payload: " + digest.error());
  if (payload_only) {
    // For the whole-process benchmark: the archive, its digest and its plugin's version.
    std::printf("%s %s %s\n", archive.c_str(), digest->c_str(), std::string(kVersion).c_str());
    return 0;
  }

  const vexmo::test::TestPki pki = vexmo::test::make_test_pki();
  const fs::path ca_file = work / "ca.pem";
  write_all(ca_file, pki.ca_pem);
  const std::string payload_target = "/resolve/vexmo-resolve-" + std::string(kVersion) + ".zip";
  vexmo::test::TlsServer server(pki, [&](const std::string& target) {
    vexmo::test::Response response;
    if (target == payload_target) {
      response.body_file = archive;
    } else {
      response.status = 404;
    }
    return response;
  });
  const std::string url = "https://" + server.host() + payload_target;

  const fs::path bridge = work / "host/WorkflowIntegration.node";
  fs::create_directories(bridge.parent_path());
  write_all(bridge, std::string(kBridgeModuleSize, '\x7f'));

  std::printf("payload: %.1f MiB archive, %llu files, %.1f MiB unpacked\n",
              static_cast<double>(facts.archive_bytes) / kMiB,
              static_cast<unsigned long long>(facts.files),
              static_cast<double>(facts.unpacked_bytes) / kMiB);
  std::printf("%d runs, contenders in turn; wall times are medians\n", runs);
  std::printf(
      "%u online cores, extraction's default: %u workers, %s; load average at start: %s\n\n",
      static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)), vexmo::default_unpacking().workers,
      vexmo::isal_built_in() ? "ISA-L" : "zlib", load_average().c_str());
  std::fflush(stdout);

  const auto install_command = [&](const fs::path& root) {
    return std::vector<std::string>{
        VEXMO_BENCH_INSTALL,   root.string(),  server.host(), ca_file.string(), url, *digest,
        std::string(kVersion), bridge.string()};
  };
  const auto curl = [&](const fs::path& to) {
    return std::vector<std::string>{"curl",           "-q", "-sS",       "--fail", "--cacert",
                                    ca_file.string(), "-o", to.string(), url};
  };
  const fs::path log = work / "step.log";

  Contender install("install_release");
  Contender usual("curl + sha256sum + unzip");
  Contender fastest("curl + openssl dgst + bsdtar");

  // The stages one by one, with one worker and with all, and with each inflater built in.
  struct Variant {
    Contender whole;
    Contender stages;
    std::vector<std::string> flags;
  };
  std::vector<Variant> variants;
  const unsigned all_workers = vexmo::default_unpacking().workers;
  std::vector<unsigned> worker_counts = {1};
  if (all_workers > 1) worker_counts.push_back(all_workers);
  std::vector<std::string> inflaters = {"zlib"};
  if (vexmo::isal_built_in()) inflaters.emplace_back("isal");
  for (const unsigned workers : worker_counts) {
    for (const auto& inflater : inflaters) {
      const std::string label = "by stages, " + std::to_string(workers) +
                                (workers == 1 ? " worker, " : " workers, ") + inflater;
      variants.push_back(
          {Contender(label),
           Contender(label),
           {"--stages", "--workers", std::to_string(workers), "--inflater", inflater}});
    }
  }

  std::vector<std::function<void()>> turns = {
      [&] {
        const fs::path root = fresh(work / "install");
        install.record({{"install_release", run(work, install_command(root), "/dev/null", log)}});
        if (!fs::is_regular_file(root / "Workflow Integration Plugins/com.vexmo.resolve/main.js")) {
          throw std::runtime_error("install_release left no plugin in place");
        }
      },
      [&] {
        const fs::path dir = fresh(work / "usual");
        const fs::path zip = dir / "payload.zip";
        usual.record({
            {"curl", run(work, curl(zip), "/dev/null", log)},
            {"sha256sum", run(work, {"sha256sum", zip.string()}, "/dev/null", log)},
            {"unzip", run(work, {"unzip", "-q", "-o", zip.string(), "-d", (dir / "out").string()},
                          "/dev/null", log)},
        });
      },
      [&] {
        const fs::path dir = fresh(work / "fastest");
        const fs::path zip = dir / "payload.zip";
        fs::create_directories(dir / "out");
        fastest.record({
            {"curl", run(work, curl(zip), "/dev/null", log)},
            {"openssl", run(work, {"openssl", "dgst", "-sha256", zip.string()}, "/dev/null", log)},
            {"bsdtar", run(work, {"bsdtar", "-xf", zip.string(), "-C", (dir / "out").string()},
                           "/dev/null", log)},
        });
      },
  };
  for (Variant& variant : variants) {
    turns.emplace_back([&] {
      auto command = install_command(fresh(work / "install"));
      command.insert(command.end(), variant.flags.begin(), variant.flags.end());
      const Measure whole = run(work, command, work / "stages.txt", log);
      variant.whole.record({{"whole", whole}});
      variant.stages.record(stage_times(work / "stages.txt"));
      variant.stages.peak_kib = std::max(variant.stages.peak_kib, whole.peak_kib);
    });
  }
  for (int r = 0; r < runs; ++r) {
    for (std::size_t t = 0; t < turns.size(); ++t) turns[(t + r) % turns.size()]();
  }
  const Measure floor = run(work, {"true"});

  const double fastest_seconds = median(fastest.seconds);
  const double usual_seconds = median(usual.seconds);
  std::vector<const Contender*> table = {&install};
  for (const Variant& variant : variants) table.push_back(&variant.whole);
  table.push_back(&usual);
  table.push_back(&fastest);
  std::printf("%-32s %8s %10s %10s %10s\n", "", "wall s", "/ fastest", "/ usual", "peak RSS");
  for (const Contender* c : table) {
    const double seconds = median(c->seconds);
    std::printf("%-32s %8.3f %10.2f %10.2f %6.1f MiB\n", c->name.c_str(), seconds,
                seconds / fastest_seconds, seconds / usual_seconds,
                static_cast<double>(c->peak_kib) / 1024.0);
  }
  std::printf(
      "(peak RSS is the largest of a contender's processes over all runs; the launcher\n"
      " that measures them counts as %.1f MiB on its own)\n",
      static_cast<double>(floor.peak_kib) / 1024.0);

  std::printf("\nsteps: median wall s, peak RSS (for stages: the process's peak so far)\n");
  std::vector<const Contender*> stepped = {&usual, &fastest};
  for (const Variant& variant : variants) stepped.push_back(&variant.stages);
  for (const Contender* c : stepped) {
    std::printf("  %s:\n", c->name.c_str());
    for (const auto& step : c->steps) {
      std::printf("    %-24s %7.3f %6.1f MiB\n", step.c_str(), median(c->step_seconds.at(step)),
                  static_cast<double>(c->step_peak_kib.at(step)) / 1024.0);
    }
  }

  std::printf("\ninflating alone, one thread, into memory (median of %d):", runs);
  for (const auto& inflater : inflaters) {
    std::vector<double> seconds;
    for (int r = 0; r < runs; ++r) {
      seconds.push_back(inflate_alone(
          archive, inflater == "isal" ? vexmo::Inflater::Isal : vexmo::Inflater::Zlib));
    }
    std::printf(" %s %.3f s", inflater.c_str(), median(seconds));
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  report_payload_opens(work, install_command(fresh(work / "install")));

  const bool goal_met =
      median(install.seconds) <= kGoalRatio * fastest_seconds && install.peak_kib < kGoalPeakKib;
  std::printf("\ngoal (at most %.2f of the fastest script's time, peak under %ld MiB): %s\n",
              kGoalRatio, kGoalPeakKib / 1024, goal_met ? "met" : "NOT met");
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "vexmo-bench: %s\n", error.what());
  return 1;
}
