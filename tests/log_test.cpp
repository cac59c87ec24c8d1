#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/descriptor.h"
#include "support/test_root.h"

namespace vexmo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr std::size_t kThreshold = 1'048'576;

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Log : public ::testing::Test {
 protected:
  // Runs `body` with standard error sent to a file and returns what it wrote there.
  std::string capture_stderr(const std::function<void()>& body) {
    const fs::path captured = root.dir() / "stderr.txt";
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return read_file(captured);
  }

  // Logs `message` and returns the line it should have made, checking the time stamp against
  // the clock around the call and that standard error got exactly the same line.
  std::string log(std::string_view message) {
    const long long before = now_seconds();
    const std::string echoed = capture_stderr([&] { log_message(root.settings, message); });
    const long long after = now_seconds();
    for (long long t = before; t <= after; ++t) {
      std::string line = "[";
      line.append(std::to_string(t)).append("] ").append(message).append("\n");
      if (echoed == line) return line;
    }
    ADD_FAILURE() << "standard error got: " << echoed;
    return {};
  }

  fs::path log_file() const { return root.settings.log_file; }
  fs::path rotated() const { return log_file().string() + ".1"; }

  test::TestRoot root;
};

TEST_F(Log, WritesTheStampedLineToStandardErrorAndTheFile) {
  struct Case {
    const char* name;
    std::string message;
  };
  for (const Case& c : {Case{"plain", "update cycle started"}, Case{"empty", ""},
                        Case{"two lines", "first\nsecond"}, Case{"own line feed", "done\n"},
                        Case{"UTF-8 and a dash", "no signing key \u2014 r\u00e9sum\u00e9"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log_file().parent_path());
    const std::string line = log(c.message);
    EXPECT_EQ(read_file(log_file()), line);
  }
  const std::string first = read_file(log_file());
  const std::string second = log("and another");
  EXPECT_EQ(read_file(log_file()), first + second);
}

TEST_F(Log, CreatesTheFolderAndFileWithTheUmaskApplied) {
  const mode_t old_umask = ::umask(027);
  log("hello");
  ::umask(old_umask);
  struct stat status {};
  ASSERT_EQ(::stat(log_file().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(log_file().parent_path().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(log_file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(Log, RotatesOnlyWhenStrictlyLargerThanTheThreshold) {
  struct Case {
    std::size_t size;
    bool rotates;
  };
  for (const Case c : {Case{kThreshold - 1, false}, Case{kThreshold, false},
                       Case{kThreshold + 1, true}, Case{3 * kThreshold, true}}) {
    SCOPED_TRACE(c.size);
    const std::string old_log(c.size, 'a');
    write_file(log_file(), old_log);
    write_file(rotated(), "the previous generation\n");
    const std::string line = log("next");
    if (c.rotates) {
      EXPECT_EQ(read_file(rotated()), old_log);
      EXPECT_EQ(read_file(log_file()), line);
    } else {
      EXPECT_EQ(read_file(rotated()), "the previous generation\n");
      EXPECT_TRUE(read_file(log_file()) == old_log + line);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(log_file().parent_path()), {}), 2);
  }
}

// A link at the log folder, or anywhere on the way to it, could steer the line anywhere.
TEST_F(Log, LeavesALinkedLogFolderAlone) {
  const fs::path elsewhere = root.dir() / "elsewhere";
  const std::string big(kThreshold + 1, 'b');
  for (const fs::path& linked :
       {log_file().parent_path(), log_file().parent_path().parent_path()}) {
    SCOPED_TRACE(linked);
    fs::remove_all(root.dir() / "Library");
    fs::remove_all(elsewhere);
    const fs::path target = elsewhere / log_file().parent_path().lexically_relative(linked);
    write_file(target / "updater.log", big);
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(elsewhere, linked);
    log("still echoed");
    EXPECT_TRUE(read_file(target / "updater.log") == big);
    EXPECT_EQ(std::distance(fs::directory_iterator(target), {}), 1);
  }
}

TEST_F(Log, NeverWritesThroughALinkedLogFile) {
  const fs::path target = root.dir() / "target.log";
  for (const std::size_t size : {std::size_t{10}, kThreshold + 1}) {
    SCOPED_TRACE(size);
    fs::remove_all(log_file().parent_path());
    const std::string content(size, 't');
    write_file(target, content);
    fs::create_directories(log_file().parent_path());
    fs::create_symlink(target, log_file());
    const std::string line = log("not through the link");
    EXPECT_TRUE(read_file(target) == content);
    if (size > kThreshold) {
      // The link itself was rotated away, and a fresh log took its place.
      EXPECT_TRUE(fs::is_symlink(rotated()));
      EXPECT_FALSE(fs::is_symlink(log_file()));
      EXPECT_EQ(read_file(log_file()), line);
    } else {
      EXPECT_TRUE(fs::is_symlink(log_file()));
      EXPECT_FALSE(fs::exists(fs::symlink_status(rotated())));
    }
  }
}

// The line goes only to a regular file with no other name, whoever owns it: a log that came to
// belong to another user is still written and rotated. A FIFO never holds the call nor takes the
// line, even while someone keeps it open for reading.
TEST_F(Log, AppendsOnlyToARegularFileWithNoOtherName) {
  constexpr uid_t kOtherUser = 4242;
  const fs::path other = root.dir() / "other.txt";
  Descriptor reader;
  const struct {
    std::string name;
    std::function<void()> plant;
    fs::path file;        // whose content is checked
    std::string content;  // what it holds afterwards; "{line}" for the line logged
  } cases[] = {
      {"a hard link to another file",
       [&] {
         write_file(other, "someone else's file\n");
         fs::create_hard_link(other, log_file());
       },
       other, "someone else's file\n"},
      {"a log owned by another user",
       [&] {
         write_file(log_file(), "earlier\n");
         ASSERT_EQ(::chown(log_file().c_str(), kOtherUser, kOtherUser), 0);
       },
       log_file(), "earlier\n{line}"},
      {"a FIFO, which must not hold the call",
       [&] { ASSERT_EQ(::mkfifo(log_file().c_str(), 0644), 0); },
       {},
       ""},
      {"a FIFO kept open by someone",
       [&] {
         ASSERT_EQ(::mkfifo(log_file().c_str(), 0644), 0);
         reader.reset(::open(log_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(reader.is_open());
       },
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && c.name.contains("another user")) continue;
    reader.reset();
    fs::remove_all(log_file().parent_path());
    fs::remove(other);
    fs::create_directories(log_file().parent_path());
    c.plant();
    const std::string line = log("echoed");
    if (!c.file.empty()) {
      std::string expected = c.content;
      if (const auto at = expected.find("{line}"); at != std::string::npos) {
        expected.replace(at, 6, line);
      }
      EXPECT_EQ(read_file(c.file), expected);
    }
    if (reader.is_open()) {
      char byte = 0;
      EXPECT_LE(::read(reader.get(), &byte, 1), 0);  // nothing came through
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(log_file().parent_path()), {}), 1);
  }
}

// The program's own log folder is closed to writing by others; another user's is left as it is
// and still written.
TEST_F(Log, ClosesItsOwnLogFolderToOthers) {
  const fs::path folder = log_file().parent_path();
  const struct {
    mode_t mode;
    bool given_away;
    mode_t after;
  } cases[] = {
      {0777, false, 0755},
      {01775, false, 0755},
      {0750, false, 0750},
      {0777, true, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    if (c.given_away && ::geteuid() != 0) continue;
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.given_away) {
      ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    }
    const std::string line = log("tightened");
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.after);
    EXPECT_EQ(read_file(log_file()), line);
  }
}

TEST_F(Log, StillWritesTheFileWithStandardErrorClosed) {
  const int saved = ::dup(STDERR_FILENO);
  ::close(STDERR_FILENO);
  const long long before = now_seconds();
  log_message(root.settings, "nobody listening");
  const long long after = now_seconds();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  const std::string written = read_file(log_file());
  const std::string first = std::to_string(before);
  const std::string last = std::to_string(after);
  EXPECT_TRUE(written == "[" + first + "] nobody listening\n" ||
              written == "[" + last + "] nobody listening\n")
      << written;
}

TEST_F(Log, UnusableLogFolderOnlyLosesTheFileCopy) {
  // A plain file where a parent folder should be: neither mkdir nor open can succeed.
  write_file(root.dir() / "blocker", "");
  root.settings.log_file = root.dir() / "blocker/Vexmo/updater.log";
  log("echoed anyway");
  EXPECT_FALSE(fs::exists(root.settings.log_file));
}

}  // namespace
}  // namespace vexmo
