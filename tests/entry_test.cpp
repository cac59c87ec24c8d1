#include "entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cycle.h"
#include "manifest.h"
#include "plugin.h"
#include "support/failing_allocations.h"
#include "support/signing.h"
#include "support/soak.h"
#include "support/test_root.h"
#include "support/tls_server.h"
#include "text.h"

namespace vexmo {
namespace {

using test::Thrown;

struct Outcome {
  int status;
  std::string out, err;
};

// The real program with production settings: only for modes that touch nothing on the machine.
Outcome run_binary(const std::vector<std::string>& args) {
  test::TestRoot scratch;
  const auto out = scratch.dir() / "out";
  const auto err = scratch.dir() / "err";
  const std::string program = VEXMO_BINARY_DIR "/vexmo-updater";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file(out), test::read_file(err)};
}

// run_entry in this process, with standard output and error caught in files.
Outcome run_here(const Settings& settings, const std::vector<std::string_view>& args) {
  test::TestRoot scratch;
  const auto out = scratch.dir() / "out";
  const auto err = scratch.dir() / "err";
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  // Put back before anything else is reported, an exception that escapes run_entry included.
  const auto restore = [&] {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    for (const int fd : {saved_out, saved_err, out_fd, err_fd}) ::close(fd);
  };
  int status = 0;
  try {
    status = run_entry(args, settings);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return {status, test::read_file(out), test::read_file(err)};
}

std::string unknown(const std::string& mode) {
  return "unknown mode " + mode + "; expected --check, --once, --daemon or --verify-file\n";
}

TEST(Entry, AnythingButAnExactKeywordIsAnUnknownMode) {
  for (const std::string mode :
       {"--CHECK", "-check", "check", "--check=1", "", "--verify", "--once ", "--daemon\n",
        "--\xE2\x80\x94"
        "check",
        "\xFF"}) {
    SCOPED_TRACE(mode);
    const Outcome run = run_binary({mode, "--check"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, unknown(mode));
  }
}

TEST(Entry, VerifyFileReportsOnItsOwnChannels) {
  test::TestRoot root;
  const test::TestKey key = test::make_test_key();
  root.settings.manifest_public_key = key.public_key_base64;
  const auto good = root.dir() / "manifest.json";
  test::write_file(good, test::sign_manifest(key, R"({"version":"1.4.0","url":"https://x/1.zip",)"
                                                  R"("sha256":"00"})"));
  const auto latin1 = root.dir() / "latin1.json";
  test::write_file(latin1, "{\"caf\xE9\"}");
  const auto empty = root.dir() / "empty.json";
  test::write_file(empty, "");
  const auto missing = root.dir() / "missing.json";
  // A sparse file one byte past the one-gibibyte ceiling; /dev/zero never ends.
  const auto past_ceiling = root.dir() / "past-ceiling.json";
  test::write_file(past_ceiling, "");
  std::filesystem::resize_file(past_ceiling, 1'073'741'825);
  const std::string too_large = ": file is larger than 1073741824 bytes\n";
  // A signed manifest that NUL bytes (sparse) fill to exactly the ceiling is read whole, and then
  // judged as the JSON reader judges it with one NUL.
  const auto at_ceiling = root.dir() / "at-ceiling.json";
  std::filesystem::copy_file(good, at_ceiling);
  std::filesystem::resize_file(at_ceiling, 1'073'741'824);
  const auto up_to_a_nul = verify_manifest(test::read_file(good) + '\0', key.public_key_base64);
  // An older release than the installed plugin: --verify-file makes no comparison.
  test::write_file(plugin_dir(root.settings) / "manifest.xml", "<Version>9.0.0</Version>");

  const struct {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"verified", {"--verify-file", good.string()}, 0, "verified: 1.4.0 -> https://x/1.zip\n", ""},
      {"a second path is ignored",
       {"--verify-file", good.string(), missing.string()},
       0,
       "verified: 1.4.0 -> https://x/1.zip\n",
       ""},
      {"no path", {"--verify-file"}, 1, "", "usage: vexmo-updater --verify-file <manifest.json>\n"},
      {"missing file",
       {"--verify-file", missing.string()},
       1,
       "",
       "reading " + missing.string() + ": " + read_text_file(missing).error() + "\n"},
      {"not UTF-8",
       {"--verify-file", latin1.string()},
       1,
       "",
       "reading " + latin1.string() + ": " + read_text_file(latin1).error() + "\n"},
      {"a device is read up to the ceiling",
       {"--verify-file", "/dev/zero"},
       1,
       "",
       "reading /dev/zero" + too_large},
      {"a file of exactly the ceiling is read",
       {"--verify-file", at_ceiling.string()},
       up_to_a_nul ? 0 : 1,
       up_to_a_nul ? "verified: 1.4.0 -> https://x/1.zip\n" : "",
       up_to_a_nul ? "" : up_to_a_nul.error().message() + "\n"},
      {"a sparse file past the ceiling",
       {"--verify-file", past_ceiling.string()},
       1,
       "",
       "reading " + past_ceiling.string() + too_large},
      {"empty file fails verification",
       {"--verify-file", empty.string()},
       1,
       "",
       verify_manifest("", key.public_key_base64).error().message() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> args{"vexmo-updater"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = run_here(root.settings, args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(root.settings.log_file));
  EXPECT_FALSE(std::filesystem::exists(lock_path(root.settings)));
}

TEST(Entry, MissingFileMessageIsTheSystemsText) {
  const Outcome run = run_binary({"--verify-file", "/nonexistent/m.json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "reading /nonexistent/m.json: No such file or directory\n");
}

void install_script(const std::filesystem::path& program, const std::string& body) {
  test::write_file(program, "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
}

test::Response respond(std::string body, int status = 200) {
  test::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

TEST(Entry, OnceFailsOnlyForAFailedCycle) {
  const test::TestKey key = test::make_test_key();
  const test::TestPki pki = test::make_test_pki();
  const std::string release =
      R"({"version":"1.4.0","url":"https://elsewhere.test/1.zip","sha256":"00"})";
  test::TlsServer server(pki, [&](const std::string& path) {
    return path == "/resolve/manifest.json" ? respond(test::sign_manifest(key, release))
                                            : respond("", 404);
  });

  const struct {
    std::string name;
    std::string installed;
    bool lock_held, reachable, running;
    int status;
  } cases[] = {
      {"up to date", "1.4.0", false, true, false, 0},
      {"skipped: lock held elsewhere", "", true, true, false, 0},
      {"skipped: host running", "", false, true, true, 0},
      {"failed: manifest not fetched", "", false, false, false, 1},
      {"failed: installation", "", false, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestRoot root;
    root.settings.download_host = c.reachable ? server.host() : "127.0.0.1:1";
    root.settings.trust_roots_pem = pki.ca_pem;
    root.settings.manifest_public_key = key.public_key_base64;
    if (!c.installed.empty()) {
      test::write_file(plugin_dir(root.settings) / "manifest.xml",
                       "<Version>" + c.installed + "</Version>");
    }
    if (c.lock_held) test::write_file(lock_path(root.settings), "");
    install_script(root.settings.ps_program, c.running ? "echo 'DaVinci Resolve'" : "true");
    const Outcome run = run_here(root.settings, {"vexmo-updater", "--once", "--check"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    // Standard error carries the log's echo of each line, and nothing else.
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.size(), test::read_file(root.settings.log_file).size());
  }
}

TEST(Entry, StatusReportShowsSixLines) {
  const test::TestKey key = test::make_test_key();
  const test::TestPki pki = test::make_test_pki();
  // Older than the installed plugin: the report compares nothing.
  const std::string release =
      R"({"version":"1.2.0","url":"https://dl.test/1.2.0.zip","sha256":"00"})";
  test::TlsServer server(pki, [&](const std::string& path) {
    return path == "/resolve/manifest.json" ? respond(test::sign_manifest(key, release))
                                            : respond("", 404);
  });

  {
    SCOPED_TRACE("nothing installed, no network, no argument");
    test::TestRoot root;
    root.settings.download_host = "127.0.0.1:1";
    install_script(root.settings.ps_program, "echo launchd");
    const Outcome run = run_here(root.settings, {"vexmo-updater"});
    EXPECT_EQ(run.status, 0);
    // The client's description of the refused connection varies (it names the time taken).
    const std::string unavailable = "available:   unavailable \u2014 manifest fetch failed: ";
    const std::size_t last_line = run.out.rfind('\n', run.out.size() - 2) + 1;
    EXPECT_EQ(run.out.substr(0, last_line),
              "installed:  (none)\n"
              "plugin path: " +
                  plugin_dir(root.settings).string() +
                  "\n"
                  "host:        Resolve (not found)\n"
                  "resolve:     not running\n"
                  "bridge:      (not found)\n");
    EXPECT_TRUE(run.out.substr(last_line).starts_with(unavailable)) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n"));
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(std::filesystem::exists(root.settings.log_file));
  }
  {
    SCOPED_TRACE("everything present; a second argument is ignored");
    test::TestRoot root;
    root.settings.download_host = server.host();
    root.settings.trust_roots_pem = pki.ca_pem;
    root.settings.manifest_public_key = key.public_key_base64;
    test::write_file(plugin_dir(root.settings) / "manifest.xml", "<Version> 1.3.0 </Version>");
    test::write_file(root.settings.bridge_module_candidates[1], "bridge");
    install_script(root.settings.plutil_program, "echo 19.1.2");
    install_script(root.settings.ps_program,
                   "echo '/Applications/DaVinci Resolve.app/Contents/MacOS/Resolve'");
    const Outcome run = run_here(root.settings, {"vexmo-updater", "--check", "--once"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "installed:  1.3.0\n"
              "plugin path: " +
                  plugin_dir(root.settings).string() +
                  "\n"
                  "host:        Resolve 19.1.2\n"
                  "resolve:     running\n"
                  "bridge:      " +
                  root.settings.bridge_module_candidates[1].string() +
                  "\n"
                  "available:   1.2.0 (https://dl.test/1.2.0.zip)\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(std::filesystem::exists(root.settings.log_file));
    EXPECT_FALSE(std::filesystem::exists(lock_path(root.settings)));
  }
}

// Lines of the log without their stamps, read while the daemon writes them.
std::vector<std::string> messages(const Settings& settings) {
  std::vector<std::string> lines;
  const std::string text = test::read_file(settings.log_file);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    lines.push_back(line.substr(line.find("] ") + 2));
  }
  return lines;
}

TEST(Entry, DaemonRunsACycleAtOnceAndThenAfterEachWholeInterval) {
  using namespace std::chrono;
  test::TestRoot root;
  root.settings.download_host = "127.0.0.1:1";  // every cycle fails
  root.settings.daemon_interval = milliseconds(1500);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A signal that is handled interrupts the sleep without ending the process.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigaction(SIGUSR1, &action, nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    (void)run_entry(std::vector<std::string_view>{"vexmo-updater", "--daemon"}, root.settings);
    ::_exit(3);
  }

  // Watch the log, interrupting the daemon's sleep all the while.
  std::vector<steady_clock::time_point> cycle_seen;
  const auto give_up = steady_clock::now() + seconds(20);
  while (cycle_seen.size() < 3 && steady_clock::now() < give_up) {
    const auto lines = messages(root.settings);
    while (lines.size() > cycle_seen.size() + 1) cycle_seen.push_back(steady_clock::now());
    if (!lines.empty()) ::kill(pid, SIGUSR1);  // the handler is in place once it logs
    std::this_thread::sleep_for(milliseconds(20));
  }
  const auto lines = messages(root.settings);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the daemon returned";

  ASSERT_EQ(cycle_seen.size(), 3u);
  EXPECT_EQ(lines[0], "updater started, interval 1s");
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(lines[i].starts_with("manifest fetch failed: ")) << lines[i];
  }
  for (std::size_t i = 1; i < cycle_seen.size(); ++i) {
    EXPECT_GE(cycle_seen[i] - cycle_seen[i - 1], milliseconds(1400));
  }
}

// An exception inside a cycle (here thrown by an allocation: reading the installed manifest and
// a probe's output each need 64 KiB at once) ends it as Failed with a line that names it, and the
// lock goes with it; the daemon goes on, and the report prints every line. Whatever is thrown:
// memory running out, another standard exception, or something that is no std::exception.
TEST(Entry, AnExceptionEndsTheCycleNotTheProgram) {
  constexpr std::size_t kFailingFrom = 60'000;
  const struct {
    Thrown thrown;
    std::string failed;
  } cases[] = {
      {Thrown::BadAlloc, "update cycle failed: std::bad_alloc"},
      {Thrown::RuntimeError, "update cycle failed: the volume went away"},
      {Thrown::NotAnException, "update cycle failed: unknown exception"},
  };
  for (const auto& [kind, failed] : cases) {
    SCOPED_TRACE(failed);
    test::TestRoot root;
    root.settings.download_host = "127.0.0.1:1";
    test::write_file(plugin_dir(root.settings) / "manifest.xml", "<Version>1.3.0</Version>");
    test::write_file(root.settings.bridge_module_candidates[0], "bridge");
    install_script(root.settings.ps_program, "echo launchd");
    install_script(root.settings.plutil_program, "echo 19.1");
    {
      SCOPED_TRACE("--once");
      Outcome run;
      {
        const test::AllocationsFail failing(kFailingFrom, kind);
        run = run_here(root.settings, {"vexmo-updater", "--once"});
      }
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(messages(root.settings), std::vector<std::string>{failed});
      EXPECT_FALSE(std::filesystem::exists(lock_path(root.settings)));
    }
    {
      SCOPED_TRACE("the daemon");
      std::filesystem::remove(root.settings.log_file);
      {
        const test::AllocationsFail failing(kFailingFrom, kind);
        run_daemon_until(root.settings, [](std::uint64_t cycles) { return cycles == 2; });
      }
      EXPECT_EQ(messages(root.settings),
                (std::vector<std::string>{"updater started, interval 1s", failed, failed}));
      EXPECT_FALSE(std::filesystem::exists(lock_path(root.settings)));
    }
    {
      SCOPED_TRACE("--check");
      std::filesystem::remove(root.settings.log_file);
      Outcome run;
      {
        const test::AllocationsFail failing(kFailingFrom, kind);
        run = run_here(root.settings, {"vexmo-updater", "--check"});
      }
      EXPECT_EQ(run.status, 0);
      // Nothing the failing sources found, and a host that may run counts as running.
      const std::string first_five =
          "installed:  (none)\n"
          "plugin path: " +
          plugin_dir(root.settings).string() +
          "\n"
          "host:        Resolve (not found)\n"
          "resolve:     running\n"
          "bridge:      " +
          root.settings.bridge_module_candidates[0].string() + "\n";
      EXPECT_EQ(run.out.substr(0, first_five.size()), first_five);
      EXPECT_TRUE(run.out.substr(first_five.size()).starts_with("available:   unavailable \u2014 "))
          << run.out;
      EXPECT_FALSE(std::filesystem::exists(root.settings.log_file));
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Many daemon cycles in one process, installs, up-to-date cycles and failures in turn: once warm,
// the loop holds on to no descriptor and no memory.
TEST(Entry, DaemonSoakKeepsDescriptorsAndMemoryFlat) {
  constexpr std::uint64_t kWarmUp = 30;
  constexpr std::uint64_t kCycles = 240;
  // Room for the allocator's own fluctuation; a leak of a few KiB a cycle exceeds it.
  constexpr std::size_t kResidentSlackKib = 512;
  test::SoakMachine machine;
  machine.prepare(1);
  test::Usage warm, last;
  {
    // The log's echo of a thousand lines would drown the test's output.
    std::fflush(stderr);
    const int saved_err = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    run_daemon_until(machine.settings(), [&](std::uint64_t cycles) {
      if (cycles == kWarmUp) warm = test::current_usage();
      if (cycles == kCycles) {
        last = test::current_usage();
        return true;
      }
      machine.prepare(cycles + 1);
      return false;
    });
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_err);
  }
  EXPECT_EQ(last.descriptors, warm.descriptors);
  // AddressSanitizer holds freed memory back in quarantine, so resident memory grows there by
  // design; its leak check stands in for this one.
  if (!kAddressSanitizer) {
    EXPECT_LE(last.resident_kib, warm.resident_kib + kResidentSlackKib)
        << "from " << warm.resident_kib << " KiB to " << last.resident_kib << " KiB";
  }

  std::map<std::string, int> kinds;
  for (const std::string& line : messages(machine.settings())) {
    for (const std::string kind :
         {"updater started", "updated to ", "up to date at ", "manifest fetch failed: "}) {
      if (line.starts_with(kind)) ++kinds[kind];
    }
    if (line.find(" failed: sha256 mismatch") != std::string::npos) ++kinds["mismatch"];
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"manifest fetch failed: ", 40},
                                               {"mismatch", 40},
                                               {"up to date at ", 80},
                                               {"updated to ", 80},
                                               {"updater started", 1}}));
  EXPECT_EQ(installed_version(machine.settings()), machine.latest_version());
}

}  // namespace
}  // namespace vexmo
