#include "plugin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "support/test_root.h"

namespace vexmo {
namespace {

TEST(InstalledVersion, ReadsTheFirstVersionElementTrimmed) {
  const struct {
    std::string manifest;
    std::optional<std::string> version;
  } cases[] = {
      {"<Version> 1.4.2 </Version>", "1.4.2"},
      {"<Plugin>\n  <Version>\n    1.4.2\n  </Version>\n</Plugin>", "1.4.2"},
      {"<Version>\xC2\xA0"
       "2.0\xE3\x80\x80</Version>",
       "2.0"},  // no-break and ideographic spaces
      {"<Version></Version>", std::nullopt},
      {"<Version> \t\r\n </Version>", std::nullopt},
      {"<version>1.0</version>", std::nullopt},
      {"<Version a=\"1\">1.0</Version>", std::nullopt},
      {"</Version> <Version>1.0", std::nullopt},
      {"<Version>1.0</Version><Version>2.0</Version>", "1.0"},
      {"<!-- <Version>0.9</Version> --><Version>1.0</Version>", "0.9"},
      {"<Version>beta</Version>", "beta"},
      {"<Version>1.0</Version><Description>caf\xE9</Description>", std::nullopt},  // Latin-1
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    test::TestRoot root;
    test::write_file(plugin_dir(root.settings) / "manifest.xml", c.manifest);
    EXPECT_EQ(installed_version(root.settings), c.version);
  }
}

// Reading makes nothing: a host without Resolve keeps no folders of root's making.
TEST(InstalledVersion, IsNoneWithoutAnInstalledPlugin) {
  test::TestRoot root;
  EXPECT_EQ(installed_version(root.settings), std::nullopt);
  std::filesystem::create_directories(plugin_dir(root.settings) / "manifest.xml");
  EXPECT_EQ(installed_version(root.settings), std::nullopt);

  const std::filesystem::path resolve = root.settings.plugins_root.parent_path();
  std::filesystem::remove_all(resolve);
  EXPECT_EQ(installed_version(root.settings), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(resolve));
}

// The version is read where the swap would install, so a link anywhere on the way counts as no
// plugin: the version compared is never that of a folder the link leads to.
TEST(InstalledVersion, IsNoneThroughALinkOnTheWay) {
  const struct {
    std::string name;
    std::function<std::filesystem::path(const Settings&)> link;  // the path made a link
  } cases[] = {
      {"a folder above", [](const Settings& s) { return s.plugins_root.parent_path(); }},
      {"the plugins folder", [](const Settings& s) { return s.plugins_root; }},
      {"the plugin folder", [](const Settings& s) { return plugin_dir(s); }},
      {"manifest.xml", [](const Settings& s) { return plugin_dir(s) / "manifest.xml"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestRoot root;
    test::write_file(plugin_dir(root.settings) / "manifest.xml", "<Version>9.0</Version>");
    ASSERT_EQ(installed_version(root.settings), "9.0");
    const std::filesystem::path path = c.link(root.settings);
    const std::filesystem::path real = root.dir() / "real";
    std::filesystem::rename(path, real);
    std::filesystem::create_symlink(real, path);
    EXPECT_EQ(installed_version(root.settings), std::nullopt);
  }
}

// A manifest is read up to 1 MiB; a larger one counts as unreadable, however sparse.
TEST(InstalledVersion, IsNoneForAManifestPastOneMebibyte) {
  constexpr std::uintmax_t kLimit = 1024 * 1024;
  const std::string element = "<Version>1.4.2</Version>";
  const struct {
    std::string name;
    std::uintmax_t size;
    std::optional<std::string> version;
  } cases[] = {
      {"exactly 1 MiB", kLimit, "1.4.2"},
      {"one byte more", kLimit + 1, std::nullopt},
      {"a sparse terabyte", std::uintmax_t{1} << 40, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestRoot root;
    const auto manifest = plugin_dir(root.settings) / "manifest.xml";
    test::write_file(manifest,
                     element + std::string(std::min(c.size, kLimit) - element.size(), ' '));
    std::filesystem::resize_file(manifest, c.size);  // the rest are holes, read as NUL
    EXPECT_EQ(installed_version(root.settings), c.version);
  }
}

// Whatever stands at manifest.xml, the answer comes at once: a FIFO without a writer, a socket
// and a device are not read. Each runs in a child that a hang cannot outlive.
TEST(InstalledVersion, IsNoneAtOnceForWhatIsNotARegularFile) {
  enum class Kind { Fifo, Socket, Device };
  for (const Kind kind : {Kind::Fifo, Kind::Socket, Kind::Device}) {
    SCOPED_TRACE(static_cast<int>(kind));
    test::TestRoot root;
    const auto manifest = plugin_dir(root.settings) / "manifest.xml";
    std::filesystem::create_directories(manifest.parent_path());
    int listener = -1;
    switch (kind) {
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0);
        break;
      case Kind::Socket: {
        // Bound at a short name (socket paths are short), then moved into place.
        const auto bound = root.dir() / "s";
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(bound.string().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, bound.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        std::filesystem::rename(bound, manifest);
        break;
      }
      case Kind::Device: {
        // A node like /dev/zero itself: a link to it is refused as a link before anything is
        // opened. Making one needs root.
        struct stat zero {};
        if (::stat("/dev/zero", &zero) != 0 ||
            ::mknod(manifest.c_str(), S_IFCHR | 0644, zero.st_rdev) != 0) {
          continue;
        }
        break;
      }
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(10);
      ::_exit(installed_version(root.settings) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (listener >= 0) ::close(listener);
    EXPECT_TRUE(WIFEXITED(status)) << "installed_version did not return";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A candidate counts only when nobody but root could have put it there or written it: reached
// without a link in any component, a regular file with one name, root's, closed to others and
// readable by them.
// Anything else is passed over like a missing one, without waiting on it.
TEST(FindBridgeModule, ReturnsTheFirstCandidateThatCanBeTrusted) {
  enum class Kind {
    Missing,
    File,
    RootOnly,
    Folder,
    LinkToFile,
    BrokenLink,
    HardLink,
    OtherOwner,
    GroupWritable,
    OtherWritable,
    LinkOnTheWay,
    Fifo
  };
  const struct {
    Kind first, second;
    std::optional<int> found;  // candidate position
  } cases[] = {
      {Kind::Missing, Kind::Missing, std::nullopt},
      {Kind::Missing, Kind::File, 1},
      {Kind::File, Kind::File, 0},
      {Kind::RootOnly, Kind::File, 1},  // published readable by all, so others must read it
      {Kind::RootOnly, Kind::Missing, std::nullopt},
      {Kind::Folder, Kind::File, 1},
      {Kind::Folder, Kind::Folder, std::nullopt},
      {Kind::LinkToFile, Kind::File, 1},
      {Kind::LinkToFile, Kind::Missing, std::nullopt},
      {Kind::BrokenLink, Kind::File, 1},
      {Kind::HardLink, Kind::File, 1},
      {Kind::HardLink, Kind::Missing, std::nullopt},
      {Kind::OtherOwner, Kind::File, 1},
      {Kind::GroupWritable, Kind::File, 1},
      {Kind::OtherWritable, Kind::Missing, std::nullopt},
      {Kind::LinkOnTheWay, Kind::File, 1},
      {Kind::Fifo, Kind::File, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.first) << "/" << static_cast<int>(c.second));
    if (::geteuid() != 0 && (c.first == Kind::OtherOwner || c.second == Kind::OtherOwner)) {
      continue;
    }
    test::TestRoot root;
    const auto& candidates = root.settings.bridge_module_candidates;
    const std::filesystem::path secret = root.dir() / "secret.key";
    test::write_file(secret, "secret");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const auto make = [&](Kind kind, const std::filesystem::path& path) {
      std::filesystem::create_directories(path.parent_path());
      const auto file = [&](mode_t mode) {
        test::write_file(path, "module");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      };
      switch (kind) {
        case Kind::Missing:
          break;
        case Kind::File:
          file(0755);
          break;
        case Kind::RootOnly:
          file(0700);
          break;
        case Kind::Folder:
          std::filesystem::create_directories(path);
          break;
        case Kind::LinkToFile:
          std::filesystem::create_symlink(secret, path);
          break;
        case Kind::BrokenLink:
          std::filesystem::create_symlink(root.dir() / "gone.node", path);
          break;
        case Kind::HardLink:
          std::filesystem::create_hard_link(secret, path);
          break;
        case Kind::OtherOwner:
          file(0755);
          ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
          break;
        case Kind::GroupWritable:
          file(0775);
          break;
        case Kind::OtherWritable:
          file(0757);
          break;
        case Kind::LinkOnTheWay: {
          const std::filesystem::path folder = path.parent_path();
          const std::filesystem::path real = folder.parent_path() / "RealSamplePlugin";
          std::filesystem::rename(folder, real);
          test::write_file(real / path.filename(), "module");
          std::filesystem::create_directory_symlink(real, folder);
          break;
        }
        case Kind::Fifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
          break;
      }
    };
    make(c.first, candidates[0]);
    make(c.second, candidates[1]);
    const auto found = find_bridge_module(root.settings);
    if (c.found) {
      EXPECT_EQ(found, candidates[static_cast<std::size_t>(*c.found)]);
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace vexmo
