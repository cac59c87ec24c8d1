#include "host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptor.h"
#include "platform/process.h"
#include "support/test_root.h"
#include "support/time_limits.h"

namespace vexmo {
namespace {

using test::TestRoot;

// Installs a shell script as `program` that prints `output` to standard output and then runs
// `then` (an exit, a kill, ...).
void install_program(const TestRoot& root, const std::filesystem::path& program,
                     const std::string& output, const std::string& then = "exit 0") {
  const auto output_file = root.dir() / (program.filename().string() + ".out");
  test::write_file(output_file, output);
  test::write_file(program, "#!/bin/sh\ncat '" + output_file.string() + "'\n" + then + "\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
}

TEST(ResolveRunning, MatchesTrimmedLinesByTheThreeRules) {
  const struct {
    std::string name, output;
    bool running;
  } cases[] = {
      {"empty output", "", false},
      {"other processes", "/sbin/launchd\n/usr/sbin/syslogd\nFinder\n", false},
      {"rule 1: exactly the name", "launchd\nDaVinci Resolve\n", true},
      {"rule 1: last path component", "/Volumes/X/DaVinci Resolve\n", true},
      {"rule 1: spaces and tabs around", "  \tDaVinci Resolve \t\n", true},
      {"rule 1: Unicode white space around",
       "\xC2\xA0"
       "DaVinci Resolve\xE2\x80\xA8\n",
       true},
      {"rule 1 fails when words follow", "DaVinci Resolve Helper\n", false},
      {"rule 2: any program in the bundle",
       "/Applications/DaVinci Resolve.app/Contents/MacOS/Fusion Helper --type=gpu\n", true},
      {"rule 3: a process of the plugin",
       "/Library/Application Support/x/com.vexmo.resolve/bin/node main.js\n", true},
      {"case differs: rule 1", "davinci resolve\n", false},
      {"case differs: rule 2", "/Applications/DAVINCI RESOLVE.APP/CONTENTS/MACOS/x\n", false},
      {"case differs: rule 3", "/x/COM.VEXMO.RESOLVE/node\n", false},
      {"last line without a line feed", "launchd\nDaVinci Resolve", true},
      {"CRLF line ends", "launchd\r\nDaVinci Resolve\r\nFinder\r\n", true},
      {"a lone CR does not split", "DaVinci Resolve\rFinder\n", false},
      {"the name split over two lines", "DaVinci\nResolve\n", false},
      {"invalid UTF-8 before the name",
       "\xFF"
       "DaVinci Resolve\n",
       true},
      {"invalid UTF-8 after the name", "DaVinci Resolve\xFF\n", false},
      {"invalid UTF-8 in an earlier line", "\xC3\x28\x80\nDaVinci Resolve\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    install_program(root, root.settings.ps_program, c.output);
    EXPECT_EQ(resolve_running(root.settings), c.running);
  }
}

TEST(ResolveRunning, JudgesTheOutputWhateverTheExit) {
  const struct {
    std::string name, output, then;
    bool running;
  } cases[] = {
      {"non-zero exit with a match", "DaVinci Resolve\n", "exit 3", true},
      {"non-zero exit without output", "", "exit 1", false},
      {"killed after a match", "DaVinci Resolve\n", "kill -9 $$", true},
      {"killed without output", "", "kill -9 $$", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    install_program(root, root.settings.ps_program, c.output, c.then);
    EXPECT_EQ(resolve_running(root.settings), c.running);
  }
}

TEST(ResolveRunning, TrueWhenPsCannotBeStarted) {
  TestRoot root;
  SCOPED_TRACE("missing");
  EXPECT_TRUE(resolve_running(root.settings));

  test::write_file(root.settings.ps_program, "#!/bin/sh\necho launchd\n");
  ASSERT_EQ(::chmod(root.settings.ps_program.c_str(), 0644), 0);
  SCOPED_TRACE("not executable");
  EXPECT_TRUE(resolve_running(root.settings));

  test::write_file(root.settings.ps_program, "#!/nonexistent/interpreter\n");
  ASSERT_EQ(::chmod(root.settings.ps_program.c_str(), 0755), 0);
  SCOPED_TRACE("interpreter missing");
  EXPECT_TRUE(resolve_running(root.settings));
}

TEST(ResolveRunning, PassesTheFixedArgumentsAndStandardInputFromTheNullDevice) {
  TestRoot root;
  const auto record = root.dir() / "ps.args";
  // Reading standard input must end at once: anything but the null device would hang or differ.
  test::write_file(root.settings.ps_program, "#!/bin/sh\nprintf '[%s]' \"$@\" > '" +
                                                 record.string() + "'\ncat >> '" + record.string() +
                                                 "'\n");
  ASSERT_EQ(::chmod(root.settings.ps_program.c_str(), 0755), 0);
  EXPECT_FALSE(resolve_running(root.settings));
  EXPECT_EQ(test::read_file(record), "[-axww][-o][comm=]");
}

TEST(ResolveRunning, DrainsBothPipesTogether) {
  TestRoot root;
  SCOPED_TRACE("1 MiB on standard error, then the match");
  install_program(root, root.settings.ps_program, "launchd\n",
                  "head -c 1048576 /dev/zero >&2\necho 'DaVinci Resolve'");
  EXPECT_TRUE(resolve_running(root.settings));

  SCOPED_TRACE("2 MiB of lines on standard output, the match last");
  std::string many;
  while (many.size() < 2 * 1024 * 1024) many += "/usr/libexec/some-daemon --flag\n";
  install_program(root, root.settings.ps_program, many + "DaVinci Resolve",
                  "head -c 1048576 /dev/zero >&2");
  EXPECT_TRUE(resolve_running(root.settings));
}

TEST(ResolveVersion, TrimsTheToolsOutput) {
  const struct {
    std::string name, output, then;
    std::optional<std::string> version;
  } cases[] = {
      {"version and line feed", "19.0.3\n", "exit 0", "19.0.3"},
      {"spaces and CR around", "  19.1\r\n", "exit 0", "19.1"},
      {"two lines stay one text", "19.1\n20.0\n", "exit 0", "19.1\n20.0"},
      {"not held against a version syntax", "\t19.1 beta 2 \n", "exit 0", "19.1 beta 2"},
      {"invalid UTF-8 replaced", "19.\xFF\n", "exit 0", "19.\xEF\xBF\xBD"},
      {"empty output", "", "exit 0", std::nullopt},
      {"only white space", " \n\t\xE3\x80\x80\n", "exit 0", std::nullopt},
      {"non-zero exit", "19.1\n", "exit 1", std::nullopt},
      {"killed by a signal", "19.1\n", "kill -9 $$", std::nullopt},
      {"1 MiB on standard error first", "", "head -c 1048576 /dev/zero >&2\necho 19.2", "19.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    install_program(root, root.settings.plutil_program, c.output, c.then);
    EXPECT_EQ(resolve_version(root.settings), c.version);
  }
}

TEST(ResolveVersion, AsksForTheBundleVersionOfTheFixedInfoPlist) {
  TestRoot root;
  const auto record = root.dir() / "plutil.args";
  test::write_file(root.settings.plutil_program,
                   "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + record.string() + "'\necho 19.1\n");
  ASSERT_EQ(::chmod(root.settings.plutil_program.c_str(), 0755), 0);
  EXPECT_EQ(resolve_version(root.settings), "19.1");
  EXPECT_EQ(test::read_file(record), "[-extract][CFBundleShortVersionString][raw][" +
                                         root.settings.host_info_plist.string() + "]");
}

TEST(ResolveVersion, NoneWhenPlutilCannotBeStarted) {
  TestRoot root;
  EXPECT_EQ(resolve_version(root.settings), std::nullopt);
}

// Runs `body` in a child process whose standard descriptors in `closed` are closed, and returns
// the child's exit status; -1 when it did not exit (killed by the alarm that bounds it).
int status_with_closed_descriptors(const std::vector<int>& closed,
                                   const std::function<bool()>& body) {
  constexpr unsigned kChildSeconds = 20;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kChildSeconds);
    for (const int fd : closed) ::close(fd);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ResolveVersion, ReadsTheToolsOutputWhicheverStandardDescriptorsAreClosed) {
  TestRoot root;
  // Reads all of its standard input and fills standard error before answering: a pipe end in
  // the wrong place hangs it or mixes the streams.
  install_program(root, root.settings.plutil_program, "19.1\n",
                  "cat >/dev/null\nhead -c 200000 /dev/zero >&2");
  const struct {
    std::string name;
    std::vector<int> closed;
  } cases[] = {
      {"none", {}},
      {"standard input", {0}},
      {"standard output", {1}},
      {"standard error", {2}},
      {"output and error", {1, 2}},
      {"all three", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_with_closed_descriptors(
                  c.closed, [&] { return resolve_version(root.settings) == "19.1"; }),
              0);
  }
}

// An inherited descriptor without close-on-exec, right above the standard ones or far above,
// never reaches the tool. Each runs in a child, where the number is free to take.
TEST(ResolveVersion, TheToolSeesNoOtherDescriptorOfThisProcess) {
  TestRoot root;
  for (const int inherited : {3, 100}) {
    SCOPED_TRACE(inherited);
    test::write_file(root.settings.plutil_program,
                     "#!/bin/sh\nif [ -e /dev/fd/" + std::to_string(inherited) +
                         " ]; then echo inherited; else echo sealed; fi\n");
    ASSERT_EQ(::chmod(root.settings.plutil_program.c_str(), 0755), 0);
    EXPECT_EQ(status_with_closed_descriptors(
                  {},
                  [&] {
                    const int open_file = ::open(root.settings.plutil_program.c_str(), O_RDONLY);
                    // dup2 leaves close-on-exec off on the new number.
                    if (open_file < 0 || ::dup2(open_file, inherited) != inherited) return false;
                    if (open_file != inherited) ::close(open_file);
                    return resolve_version(root.settings) == "sealed";
                  }),
              0);
  }
}

// The limit the probes get in these tests; production gives them 30 seconds.
constexpr auto kProbeLimit = std::chrono::milliseconds(300);
// Far more than a probe needs once its limit has passed, far less than a hang.
constexpr auto kEndSlack = test::stretched(std::chrono::seconds(3));

// Each probe below opens the FIFO `$0.alive` for writing as descriptor 9 in the process that is
// to end, and keeps it to its end. A process's descriptors close when it ends, before anyone
// reaps it, so once no writer is left, reading the FIFO finds its end: that process has ended,
// whoever its parent is and however late that parent reaps it. Reads `alive`, opened for
// reading without blocking, until then or for a short while; a killed process takes a moment.
bool ends(const Descriptor& alive) {
  const auto give_up = std::chrono::steady_clock::now() + test::stretched(std::chrono::seconds(2));
  do {
    char byte = 0;
    if (::read(alive.get(), &byte, 1) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < give_up);
  return false;
}

// Probes that never answer: ps judged running, plutil unread, each within the limit, with the
// probe and what it started in its group ended. A grandchild in a session (and so a group) of its
// own that holds the pipes is left to itself, but not waited for.
TEST(Probes, EndAtTheirTimeLimit) {
  const struct {
    std::string name, body;
    bool own_group;  // the grandchild left its process group
  } cases[] = {
      {"never exits", "echo launchd\nexec 9>\"$0.alive\"\necho $$ > \"$0.pid\"\nexec sleep 60",
       false},
      {"closes its output and never exits",
       "echo launchd\nexec 9>\"$0.alive\"\necho $$ > \"$0.pid\"\nexec >&- 2>&-\nexec sleep 60",
       false},
      {"a child keeps the pipe open",
       "echo launchd\nsh -c 'exec 9>\"$0.alive\"; echo $$ > \"$0.pid\"; exec sleep 60' \"$0\" &\n"
       "exit 0",
       false},
      {"a child in another group keeps the pipe open",
       "echo launchd\n'" VEXMO_OWN_SESSION_PROGRAM
       "' sh -c 'exec 9>\"$0.alive\"; echo $$ > \"$0.pid\"; exec sleep 60' \"$0\" &\nexit 0",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    root.settings.probe_timeout = kProbeLimit;
    std::map<std::filesystem::path, Descriptor> alive;
    for (const auto& program : {root.settings.ps_program, root.settings.plutil_program}) {
      test::write_file(program, "#!/bin/sh\n" + c.body + "\n");
      ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
      const std::string fifo = program.string() + ".alive";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      alive[program].reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(alive[program].is_open());
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(resolve_running(root.settings));
    const auto ps_end = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve_version(root.settings), std::nullopt);
    const auto plutil_end = std::chrono::steady_clock::now();
    for (const auto& [program, took] :
         {std::pair{root.settings.ps_program, ps_end - start},
          std::pair{root.settings.plutil_program, plutil_end - ps_end}}) {
      EXPECT_GE(took, kProbeLimit);
      EXPECT_LT(took, kProbeLimit + kEndSlack);
      // Written once the process holds the FIFO.
      const pid_t left = std::stoi(test::read_file(program.string() + ".pid"));
      if (c.own_group) {
        char byte = 0;  // still running: its end of the FIFO is open
        EXPECT_EQ(::read(alive[program].get(), &byte, 1), -1);
        EXPECT_EQ(::kill(left, SIGKILL), 0);
      }
      EXPECT_TRUE(ends(alive[program]));
    }
  }
}

// A program that prints without end is stopped at the output limit, well before its time limit.
TEST(Probes, StopPastTheOutputLimit) {
  constexpr std::size_t kLimit = 100'000;
  TestRoot root;
  test::write_file(root.settings.ps_program, "#!/bin/sh\nexec yes launchd\n");
  ASSERT_EQ(::chmod(root.settings.ps_program.c_str(), 0755), 0);
  const std::array<std::string, 0> no_arguments{};
  const auto probe = run_probe(root.settings.ps_program, no_arguments,
                               {.time = std::chrono::seconds(20), .output = kLimit});
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->cut_short);
  EXPECT_FALSE(probe->exited_normally);  // killed
  EXPECT_GT(probe->output.size(), kLimit);
  EXPECT_LE(probe->output.size(), kLimit + 65'536);
}

}  // namespace
}  // namespace vexmo
