#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "install/install.h"

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "plugin.h"
#include "support/file_size_limit.h"
#include "support/test_root.h"
#include "support/tls_server.h"
#include "support/zip_builder.h"

namespace vexmo {
namespace {

namespace fs = std::filesystem;
using test::ZeroEntries;
using test::zip_of_zeros;
using test::ZipEntry;
using Method = ZipEntry::Method;

constexpr std::string_view kSecret = "the host's private key";
constexpr std::string_view kRollbackLine = "swap failed, rolled back to the previous install";
constexpr std::string_view kCeilingMessage =
    "unpack failed: archive expands past the 536870912 byte ceiling";

template <typename T>
std::string outcome(const std::expected<T, InstallError>& result) {
  return result ? std::string("succeeded") : result.error().message();
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Every path below `dir` (links not followed) with its kind, permission bits and content, to
// compare a tree before and after an operation.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(fs::symlink_status(dir))) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto& path = entry.path();
    char bits[8];
    std::snprintf(bits, sizeof bits, "%o ", static_cast<unsigned>(mode_of(path)));
    std::string description = bits;
    if (entry.is_symlink()) {
      description += "link " + fs::read_symlink(path).string();
    } else if (entry.is_directory()) {
      description += "folder";
    } else {
      description += "file " + test::read_file(path);
    }
    tree[fs::relative(path, dir).string()] = description;
  }
  return tree;
}

// The process umask for the length of a test.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// A folder on a second file system (Linux's tmpfs at /dev/shm), where a rename from the test root
// fails. A Mac has no such folder: the tests that need one skip there.
class OtherVolume {
 public:
  OtherVolume() {
#ifdef __linux__
    std::string pattern = "/dev/shm/vexmo-other-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
#endif
  }
  ~OtherVolume() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  // Whether the folder exists and lies on another device than `path`.
  [[nodiscard]] bool differs_from(const fs::path& path) const {
    struct stat here {
    }, there{};
    return !dir_.empty() && ::stat(dir_.c_str(), &here) == 0 && ::stat(path.c_str(), &there) == 0 &&
           here.st_dev != there.st_dev;
  }
  [[nodiscard]] const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

std::string manifest_xml(std::string_view version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BlackmagicDesign>\n  <Plugin>\n"
         "    <Id>com.vexmo.resolve</Id>\n    <Version>" +
         std::string(version) + "</Version>\n  </Plugin>\n</BlackmagicDesign>\n";
}

// A plugin folder as a payload unpacks it.
void make_plugin(const fs::path& dir, std::string_view version) {
  test::write_file(dir / "manifest.xml", manifest_xml(version));
  test::write_file(dir / "main.js", "// " + std::string(version));
  test::write_file(dir / "lib/util.js", "util " + std::string(version));
}

Descriptor open_folder(const fs::path& path) {
  return Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The folder at `path` as find_plugin_root hands a plugin root on.
PluginRoot root_at(const fs::path& path) {
  return PluginRoot{.folder = open_folder(path),
                    .parent = open_folder(path.parent_path()),
                    .name = path.filename().string(),
                    .path = path};
}

// One machine's worth of paths below a temporary folder, with the helpers the tests share.
class Machine {
 public:
  Settings& settings() { return root_.settings; }
  [[nodiscard]] const fs::path& dir() const { return root_.dir(); }
  [[nodiscard]] fs::path unpacked() { return unpacked_dir(settings()); }
  [[nodiscard]] fs::path target() { return plugin_dir(settings()); }
  [[nodiscard]] fs::path aside() { return settings().plugins_root / "com.vexmo.resolve.previous"; }
  [[nodiscard]] std::string log() { return test::read_file(settings().log_file); }

  // Runs prepare_staging and keeps what it hands back for the later stages.
  std::string prepare() {
    auto prepared = prepare_staging(settings());
    staging_.reset();
    if (prepared) staging_ = std::move(*prepared);
    return outcome(prepared);
  }
  [[nodiscard]] const Staging& staging() const { return *staging_; }

  std::string extract(const std::string& archive) {
    test::write_file(payload_path(settings()), archive);
    const Descriptor payload(::open(payload_path(settings()).c_str(), O_RDONLY | O_CLOEXEC));
    return outcome(extract_payload(staging(), payload));
  }
  std::string extract(const std::vector<ZipEntry>& entries) {
    return extract(test::build_zip(entries));
  }

  // Paths below the test root that are neither the unpacked tree nor the way to it.
  std::vector<std::string> written_outside_unpacked() {
    std::vector<std::string> strays;
    const std::string inside = unpacked().string() + "/";
    for (const auto& entry : fs::recursive_directory_iterator(dir())) {
      const std::string path = entry.path().string();
      const bool on_the_way = inside.starts_with(path + "/");
      if (!on_the_way && !path.starts_with(inside) && entry.path() != payload_path(settings())) {
        strays.push_back(path);
      }
    }
    return strays;
  }

  void install_bridge_module(std::size_t candidate, std::string_view content, mode_t mode) {
    const fs::path& path = settings().bridge_module_candidates[candidate];
    test::write_file(path, content);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // Serves `archive` at /resolve/payload.zip on the download host; returns a release naming it.
  // With `trickle`, the body comes 1 KiB at a time with that pause before each piece.
  Release serve(const std::string& archive, std::string_view version,
                std::chrono::milliseconds trickle = {}) {
    if (!pki_) pki_ = test::make_test_pki({"localhost"});
    settings().trust_roots_pem = pki_->ca_pem;
    test::write_file(served(), archive);
    server_ = std::make_unique<test::TlsServer>(*pki_, [archive, trickle](const std::string& path) {
      test::Response response;
      response.body = archive;
      response.trickle = trickle;
      if (path != "/resolve/payload.zip") response.status = 404;
      return response;
    });
    settings().download_host = server_->host();
    return Release{.version = std::string(version),
                   .url = "https://" + server_->host() + "/resolve/payload.zip",
                   .sha256 = sha256_hex_of_file(served()).value_or("unreadable"),
                   .notes = "",
                   .min_resolve_version = ""};
  }
  [[nodiscard]] fs::path served() const { return dir() / "served.zip"; }

  // A file only root may read, that nothing may copy.
  fs::path root_only_secret() {
    const fs::path secret = dir() / "secret.key";
    test::write_file(secret, kSecret);
    if (::chmod(secret.c_str(), 0600) != 0) ADD_FAILURE() << "chmod " << secret;
    return secret;
  }
  // Files in staging or the plugins folder that hold the secret.
  std::vector<std::string> copies_of_the_secret() {
    std::vector<std::string> copies;
    for (const fs::path& folder : {settings().staging_dir, settings().plugins_root}) {
      if (!fs::is_directory(fs::symlink_status(folder))) continue;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && test::read_file(entry.path()) == kSecret) {
          copies.push_back(entry.path().string());
        }
      }
    }
    return copies;
  }

 private:
  test::TestRoot root_;
  Umask umask_{022};
  std::optional<Staging> staging_;
  std::optional<test::TestPki> pki_;
  std::unique_ptr<test::TlsServer> server_;
};

class ApplyTest : public ::testing::Test, public Machine {};

// --- Tree removal and the staging directory ----------------------------------------------------

TEST_F(ApplyTest, RemoveTreeFollowsNoLinkInside) {
  const fs::path tree = dir() / "tree";
  const fs::path outside = dir() / "outside";
  test::write_file(outside / "kept/file", "kept");
  test::write_file(tree / "a/b/c.txt", "c");
  test::write_file(tree / "a/d.txt", "d");
  fs::create_directories(tree / "empty");
  fs::create_directory_symlink(outside / "kept", tree / "a/link-to-folder");
  fs::create_symlink(outside / "kept/file", tree / "link-to-file");
  ASSERT_EQ(::mkfifo((tree / "a/fifo").c_str(), 0600), 0);

  ASSERT_TRUE(remove_tree(tree).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(test::read_file(outside / "kept/file"), "kept");
}

TEST_F(ApplyTest, RemoveTreeTakesALinkAsALinkAndRefusesAFile) {
  const fs::path folder = dir() / "folder";
  test::write_file(folder / "file", "kept");
  const fs::path link = dir() / "link";
  fs::create_directory_symlink(folder, link);
  ASSERT_TRUE(remove_tree(link).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(test::read_file(folder / "file"), "kept");

  EXPECT_EQ(remove_tree(folder / "file"), std::unexpected("Not a directory"));
  EXPECT_EQ(test::read_file(folder / "file"), "kept");
  EXPECT_EQ(remove_tree(dir() / "missing"), std::unexpected("No such file or directory"));
}

// An archive can nest folders far deeper than the descriptors a process may hold and than the
// longest path the system accepts.
TEST_F(ApplyTest, RemoveTreeCopesWithDeepAndWideTrees) {
  constexpr int kDepth = 1500;
  const fs::path tree = dir() / "deep";
  fs::create_directories(tree);
  int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < kDepth; ++level) {
    if (level % 100 == 0) {
      for (int i = 0; i < 40; ++i) {
        const std::string number = std::to_string(i);
        ::close(::openat(fd, ("f" + number).c_str(), O_WRONLY | O_CREAT, 0600));
        ::mkdirat(fd, ("w" + number).c_str(), 0700);
      }
    }
    ASSERT_EQ(::mkdirat(fd, "level", 0700), 0);
    const int next = ::openat(fd, "level", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  ::close(fd);

  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  rlimit tight = previous;
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto removed = remove_tree(tree);
  ::setrlimit(RLIMIT_NOFILE, &previous);

  EXPECT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

// Some volumes list a folder by position: removing an entry moves the next one into its place,
// behind the listing, which then skips it. The removal looks again until a pass finds nothing
// more to remove.
TEST_F(ApplyTest, RemoveTreeLooksAgainWhenAListingSkipsEntries) {
  const fs::path tree = dir() / "tree";
  for (const std::string folder : {"", "a/", "a/b/", "c/"}) {
    for (int i = 0; i < 6; ++i) test::write_file(tree / (folder + "f" + std::to_string(i)), "x");
  }
  // The name each listing returned last, while it still runs.
  std::map<DIR*, std::string> last_returned;
  int skipped = 0;
  const ListingReader shifting = [&](DIR* listing) {
    dirent* entry = ::readdir(listing);
    const auto last = last_returned.find(listing);
    struct stat status {};
    const int listing_errno = errno;  // what the caller reads at the end of the listing
    if (entry != nullptr && last != last_returned.end() &&
        ::fstatat(::dirfd(listing), last->second.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      ++skipped;
      errno = listing_errno;
      entry = ::readdir(listing);
    }
    if (entry == nullptr) {
      last_returned.erase(listing);
    } else {
      last_returned[listing] = entry->d_name;
    }
    return entry;
  };

  const auto removed = remove_tree_at(AT_FDCWD, tree.c_str(), shifting);
  EXPECT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_GT(skipped, 0);
}

TEST_F(ApplyTest, PrepareStagingStartsEmptyAndOwnerOnly) {
  const fs::path& staging = settings().staging_dir;
  test::write_file(staging / "unpacked/com.vexmo.resolve/main.js", "old");
  test::write_file(staging / "payload.zip", "old");
  ASSERT_EQ(::chmod(staging.c_str(), 0755), 0);

  ASSERT_EQ(prepare(), "succeeded");
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_EQ(mode_of(staging), 0700u);
}

TEST_F(ApplyTest, PrepareStagingReplacesALinkAndRefusesAFile) {
  const fs::path& staging = settings().staging_dir;
  const fs::path elsewhere = dir() / "elsewhere";
  test::write_file(elsewhere / "keep", "keep");
  fs::create_directories(staging.parent_path());
  fs::create_directory_symlink(elsewhere, staging);
  ASSERT_EQ(prepare(), "succeeded");
  EXPECT_FALSE(fs::is_symlink(staging));
  EXPECT_TRUE(fs::is_directory(staging));
  EXPECT_EQ(test::read_file(elsewhere / "keep"), "keep");

  fs::remove(staging);
  test::write_file(staging, "a file");
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(prepare(), "unpack failed: Not a directory");
  }
  EXPECT_EQ(test::read_file(staging), "a file");
}

// A second uid needs no account: only root can hand a file to it.
constexpr uid_t kOtherUser = 4242;

// The owner of every path below `dir`, links not followed.
std::map<std::string, uid_t> owners(const fs::path& dir) {
  std::map<std::string, uid_t> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) == 0) {
      found[fs::relative(entry.path(), dir).string()] = status.st_uid;
    }
  }
  return found;
}

// The folders on the way to staging: those above Vexmo/ must be root's and closed to others
// (a root-owned sticky folder excepted); Vexmo/ and Updater/ must be the running user's, and
// are set to 0755 and 0700. A refusal names the folder and leaves everything as it was.
TEST_F(ApplyTest, PrepareStagingChecksEveryFolderOnTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  struct Folders {
    fs::path library, support, vexmo, work, staging;
  };
  const auto give_away = [](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
  };
  const auto make_link = [](const fs::path& path) {
    fs::rename(path, path.parent_path() / "elsewhere");
    fs::create_directory_symlink(path.parent_path() / "elsewhere", path);
  };
  const auto set_mode = [](const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const struct {
    std::string name;
    std::function<void(const Folders&)> arrange;
    std::string outcome;  // "{folder}" stands for the folder refused
    fs::path Folders::*refused = nullptr;
  } cases[] = {
      {"own folders open to others",
       [&](const Folders& f) {
         set_mode(f.vexmo, 0777);
         set_mode(f.work, 0777);
         set_mode(f.staging, 0777);
       },
       "succeeded"},
      {"own folders closed by an umask of 0277",
       [&](const Folders& f) {
         set_mode(f.vexmo, 0500);
         set_mode(f.work, 0500);
       },
       "succeeded"},
      {"a root-owned sticky folder above, as /tmp",
       [&](const Folders& f) { set_mode(f.library, 01777); }, "succeeded"},
      {"Vexmo of another user", [&](const Folders& f) { give_away(f.vexmo); },
       "unpack failed: {folder} is owned by uid 4242, not 0", &Folders::vexmo},
      {"Updater of another user",
       [&](const Folders& f) {
         set_mode(f.work, 0777);
         give_away(f.work);
       },
       "unpack failed: {folder} is owned by uid 4242, not 0", &Folders::work},
      {"staging of another user", [&](const Folders& f) { give_away(f.staging); },
       "unpack failed: {folder} is owned by uid 4242, not 0", &Folders::staging},
      {"staging link of another user",
       [&](const Folders& f) {
         make_link(f.staging);
         give_away(f.staging);
       },
       "unpack failed: {folder} is owned by uid 4242, not 0", &Folders::staging},
      {"Updater as a link", [&](const Folders& f) { make_link(f.work); },
       "unpack failed: {folder} is a symbolic link", &Folders::work},
      {"Vexmo as a link", [&](const Folders& f) { make_link(f.vexmo); },
       "unpack failed: {folder} is a symbolic link", &Folders::vexmo},
      {"a folder above as a link", [&](const Folders& f) { make_link(f.support); },
       "unpack failed: {folder} is a symbolic link", &Folders::support},
      {"a folder above of another user", [&](const Folders& f) { give_away(f.support); },
       "unpack failed: {folder} is owned by uid 4242, not 0", &Folders::support},
      {"a sticky folder above of another user",
       [&](const Folders& f) {
         set_mode(f.support, 01777);
         give_away(f.support);
       },
       "unpack failed: {folder} is owned by uid 4242, not 0", &Folders::support},
      {"a folder above writable by its group", [&](const Folders& f) { set_mode(f.support, 0775); },
       "unpack failed: {folder} is writable by others", &Folders::support},
      {"a folder above writable by others", [&](const Folders& f) { set_mode(f.library, 0757); },
       "unpack failed: {folder} is writable by others", &Folders::library},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    const fs::path& staging = t.settings().staging_dir;
    const Folders folders{.library = t.dir() / "Library",
                          .support = t.dir() / "Library/Application Support",
                          .vexmo = staging.parent_path().parent_path(),
                          .work = staging.parent_path(),
                          .staging = staging};
    test::write_file(staging / "unpacked/com.vexmo.resolve/main.js", "old");
    set_mode(folders.work, 0700);
    c.arrange(folders);
    const auto before = snapshot(t.dir());
    const auto owners_before = owners(t.dir());

    std::string expected = c.outcome;
    if (c.refused != nullptr) {
      expected.replace(expected.find("{folder}"), 8, (folders.*c.refused).string());
    }
    EXPECT_EQ(t.prepare(), expected);
    if (expected == "succeeded") {
      EXPECT_EQ(mode_of(folders.vexmo), 0755u);
      EXPECT_EQ(mode_of(folders.work), 0700u);
      EXPECT_EQ(mode_of(staging), 0700u);
      EXPECT_TRUE(fs::is_empty(staging));
      EXPECT_EQ(mode_of(folders.library),
                c.name.starts_with("a root-owned sticky") ? 01777u : 0755u);
    } else {
      EXPECT_EQ(snapshot(t.dir()), before);
      EXPECT_EQ(owners(t.dir()), owners_before);
    }
  }
}

// Missing folders are made on the way, those above Vexmo/ closed to others and the program's own
// with exactly their bits, whatever the umask: one of 0277 would leave staging 0500.
TEST_F(ApplyTest, PrepareStagingMakesTheMissingFoldersWithTheirBits) {
  for (const mode_t mask : {0000, 0277}) {
    SCOPED_TRACE(mask);
    Machine t;
    const Umask umask(mask);
    ASSERT_EQ(t.prepare(), "succeeded");
    const fs::path& staging = t.settings().staging_dir;
    EXPECT_EQ(mode_of(t.dir() / "Library") & 0022, 0u);
    EXPECT_EQ(mode_of(t.dir() / "Library/Application Support") & 0022, 0u);
    EXPECT_EQ(mode_of(staging.parent_path().parent_path()), 0755u);
    EXPECT_EQ(mode_of(staging.parent_path()), 0700u);
    EXPECT_EQ(mode_of(staging), 0700u);
  }
}

#ifdef __linux__
// A default ACL on the program's own folder would be inherited by staging and all that is
// unpacked into it (here: every file 0666, the umask ignored); the folder loses it first.
TEST_F(ApplyTest, NothingUnpackedInheritsAnAclFromTheWorkFolder) {
  const fs::path work = settings().staging_dir.parent_path();
  fs::create_directories(work);
  // The kernel's form: version 2, then tag, permissions and id of each entry.
  const auto entry = [](std::uint16_t tag, std::uint16_t permissions) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &tag, 2);
    std::memcpy(bytes.data() + 2, &permissions, 2);
    std::memset(bytes.data() + 4, 0xFF, 4);
    return bytes;
  };
  const std::uint32_t version = 2;
  std::string acl(reinterpret_cast<const char*>(&version), 4);
  acl += entry(0x01, 07) + entry(0x04, 07) + entry(0x20, 07);  // owner, group, others: rwx
  if (::setxattr(work.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs on this file system";
  }

  ASSERT_EQ(prepare(), "succeeded");
  EXPECT_EQ(::getxattr(work.c_str(), "system.posix_acl_default", nullptr, 0), -1);
  EXPECT_EQ(extract({{"lib/util.js", "x"}}), "succeeded");
  for (const fs::path& path : {unpacked(), unpacked() / "lib", unpacked() / "lib/util.js"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), -1);
  }
  EXPECT_EQ(mode_of(unpacked() / "lib/util.js"), 0644u);
}
#endif

// --- Extraction ---------------------------------------------------------------------------------

TEST_F(ApplyTest, ExtractAppliesBothPathRulesInOrder) {
  const struct {
    std::string name;
    std::string outcome;
    std::string written;  // relative to the unpacked directory; empty: nothing
  } cases[] = {
      {"../evil.js", "unpack failed: entry ../evil.js has an unsafe path", ""},
      {"a/../../evil.js", "unpack failed: entry a/../../evil.js has an unsafe path", ""},
      {"/etc/evil", "unpack failed: entry /etc/evil has an unsafe path", ""},
      {"./../x", "unpack failed: entry ./../x has an unsafe path", ""},
      {"a/./../../x", "unpack failed: entry a/./../../x has an unsafe path", ""},
      {"../", "unpack failed: entry ../ has an unsafe path", ""},
      {"a/../b.js", "unpack failed: path traversal in a/../b.js", ""},
      {"a/b/..", "unpack failed: path traversal in a/b/..", ""},
      {"a/../a/b.js", "unpack failed: path traversal in a/../a/b.js", ""},
      {"a//..//b/", "unpack failed: path traversal in a//..//b/", ""},
      {"a/./b.js", "succeeded", "a/b.js"},
      {"a//b.js", "succeeded", "a/b.js"},
      {"./", "succeeded", ""},
      {"...", "succeeded", "..."},
      {"..a", "succeeded", "..a"},
      {"a..", "succeeded", "a.."},
      {"..\\evil.js", "succeeded", "..\\evil.js"},  // a backslash is no separator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(prepare(), "succeeded");
    EXPECT_EQ(extract({{c.name, "x"}}), c.outcome);
    EXPECT_EQ(written_outside_unpacked(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists("/etc/evil"));
    if (c.written.empty()) {
      EXPECT_TRUE(fs::is_empty(unpacked()));
    } else {
      EXPECT_EQ(test::read_file(unpacked() / c.written), "x");
    }
  }
}

// The ZIP reader turns a NUL inside a stored name into a space; the name as stored decides, and
// the message shows the reader's name.
TEST_F(ApplyTest, ExtractRefusesANulInAStoredName) {
  const struct {
    std::string stored;  // the second entry's name, in place of "a/.?b"
    std::string outcome;
  } cases[] = {
      {std::string("a/.\0b", 5), "unpack failed: entry a/. b has an unsafe path"},
      {std::string("\0/.xb", 5), "unpack failed: entry  /.xb has an unsafe path"},
      {std::string("a/.b\0", 5), "unpack failed: entry a/.b  has an unsafe path"},
      {"a/. b", "succeeded"},  // a space that was stored as one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    ASSERT_EQ(prepare(), "succeeded");
    std::string archive = test::build_zip({{"first.js", "first"}, {"a/.?b", "x"}});
    test::patch_name(archive, 1, c.stored);
    EXPECT_EQ(extract(archive), c.outcome);
    EXPECT_EQ(test::read_file(unpacked() / "first.js"), "first");
    EXPECT_EQ(fs::exists(unpacked() / "a/. b"), c.outcome == "succeeded");
  }
}

// The archive is read through the descriptor it is given, from the file's start, whatever its
// position and whatever now stands at the payload's path.
TEST_F(ApplyTest, ExtractReadsTheOpenFileNotThePath) {
  ASSERT_EQ(prepare(), "succeeded");
  const fs::path payload = payload_path(settings());
  test::write_file(payload, test::build_zip({{"main.js", "digested"}}));
  const Descriptor file(::open(payload.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.is_open());
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_END), static_cast<off_t>(fs::file_size(payload)));
  test::write_file(dir() / "stand-in.zip", test::build_zip({{"main.js", "planted"}}));
  fs::rename(dir() / "stand-in.zip", payload);

  EXPECT_EQ(outcome(extract_payload(staging(), file)), "succeeded");
  EXPECT_EQ(test::read_file(unpacked() / "main.js"), "digested");
}

TEST_F(ApplyTest, ExtractDecodesNamesByTheirFlag) {
  const auto utf8_u = std::string("\xC3\xBC");
  const struct {
    ZipEntry entry;
    std::uint16_t clear_flags;
    std::string written;
  } cases[] = {
      {{"\x81.js", "x", Method::Deflate, std::nullopt, true}, 0, utf8_u + ".js"},  // code page 437
      {{utf8_u + ".js", "x"}, 0, utf8_u + ".js"},                                  // UTF-8, bit 11
      {{utf8_u + ".js", "x"}, 0x800, "\xE2\x94\x9C\xE2\x95\x9D.js"},  // the same bytes as 437
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    ASSERT_EQ(prepare(), "succeeded");
    std::string archive = test::build_zip({c.entry});
    test::patch_flag_bits(archive, 0, 0, c.clear_flags);
    EXPECT_EQ(extract(archive), "succeeded");
    EXPECT_EQ(test::read_file(unpacked() / c.written), "x");
  }
}

TEST_F(ApplyTest, ExtractRefusesWhatTheReaderCannotOrMayNotRead) {
  const auto archive = [](const std::function<void(std::string&)>& patch) {
    std::string bytes = test::build_zip({{"first.js", "first"}, {"second.js", "second"}});
    patch(bytes);
    return bytes;
  };
  const struct {
    std::string label;
    std::string payload;
    std::string outcome;
  } cases[] = {
      {"no archive", "hello, world", "unpack failed: Not a zip archive"},
      {"bzip2", archive([](auto& b) { test::patch_method(b, 1, 12); }),
       "unpack failed: Compression method not supported"},
      {"lzma", archive([](auto& b) { test::patch_method(b, 1, 14); }),
       "unpack failed: Compression method not supported"},
      {"xz", archive([](auto& b) { test::patch_method(b, 1, 95); }),
       "unpack failed: Compression method not supported"},
      {"zstd", archive([](auto& b) { test::patch_method(b, 1, 93); }),
       "unpack failed: Compression method not supported"},
      {"encrypted", archive([](auto& b) { test::patch_flag_bits(b, 1, 0x1); }),
       "unpack failed: Encryption method not supported"},
      {"UTF-8 flag on a name that is no UTF-8", archive([](auto& b) {
         test::patch_name(b, 1, "second\xFF\xFE\xFD");
         test::patch_flag_bits(b, 1, 0x800);
       }),
       "unpack failed: Zip archive inconsistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(prepare(), "succeeded");
    EXPECT_EQ(extract(c.payload), c.outcome);
  }
}

TEST_F(ApplyTest, ExtractFailsOnADamagedCrcAfterWritingTheContent) {
  for (const Method method : {Method::Stored, Method::Deflate}) {
    SCOPED_TRACE(static_cast<int>(method));
    ASSERT_EQ(prepare(), "succeeded");
    std::string archive = test::build_zip({{"main.js", "content", method}});
    test::patch_crc(archive, 0, 0x12345678);
    EXPECT_EQ(extract(archive), "unpack failed: CRC error");
    EXPECT_EQ(test::read_file(unpacked() / "main.js"), "content");
  }
}

// At the ceiling one more byte decides: none, and the entry ended there and passed its checks;
// one, and the entry is longer and is cut without an error. What is written counts toward the
// ceiling across the archive, whatever the entries declare. (An entry of exactly the ceiling
// with a wrong CRC is in the pipeline's table below.)
TEST_F(ApplyTest, ExtractHoldsTheCeilingOnWhatIsWritten) {
  const std::uint64_t kLonger = kExpansionCeiling + 1;
  const struct {
    std::string label;
    ZeroEntries entries;
    std::string outcome;
    std::vector<std::uintmax_t> written;  // sizes of the entries' files
  } cases[] = {
      {"exactly the ceiling", {{"a.bin", kExpansionCeiling}}, "succeeded", {kExpansionCeiling}},
      {"two longer, declaring 1 byte each",
       {{"a.bin", kLonger}, {"b.bin", kLonger}},
       std::string(kCeilingMessage),
       {kExpansionCeiling, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(prepare(), "succeeded");
    std::string archive = zip_of_zeros(dir() / "zeros.zip", c.entries);
    ASSERT_FALSE(archive.empty());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      if (c.entries[i].second > kExpansionCeiling) test::patch_declared_size(archive, i, 1);
    }
    EXPECT_EQ(extract(archive), c.outcome);
    for (std::size_t i = 0; i < c.written.size(); ++i) {
      EXPECT_EQ(fs::file_size(unpacked() / c.entries[i].first), c.written[i]);
    }
  }
  ASSERT_EQ(prepare(), "succeeded");
}

TEST_F(ApplyTest, ExtractChecksTheDeclaredTotalBeforeCreatingTheFile) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t last_declared;
    std::string outcome;
  } cases[] = {
      {kExpansionCeiling - 5, "succeeded"},  // "first" holds 5
      {kExpansionCeiling - 4, std::string(kCeilingMessage)},
      {kMax, std::string(kCeilingMessage)},  // the total saturates instead of wrapping
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_declared);
    ASSERT_EQ(prepare(), "succeeded");
    std::string archive =
        test::build_zip({{"first.js", "first"}, {"folder/", ""}, {"sub/last.bin", "last"}});
    test::patch_declared_size(archive, 1, kMax);  // folders never count
    test::patch_declared_size(archive, 2, c.last_declared);
    EXPECT_EQ(extract(archive), c.outcome);
    EXPECT_EQ(test::read_file(unpacked() / "first.js"), "first");
    EXPECT_TRUE(fs::is_directory(unpacked() / "sub"));
    EXPECT_EQ(fs::exists(unpacked() / "sub/last.bin"), c.outcome == "succeeded");
  }
}

TEST_F(ApplyTest, ExtractLetsALaterEntryOfTheSameNameReplaceTheEarlier) {
  const struct {
    std::uint64_t declared;  // each
    std::string outcome, content;
  } cases[] = {
      {kExpansionCeiling / 2, "succeeded", "two"},
      {kExpansionCeiling / 2 + 1, std::string(kCeilingMessage), "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    ASSERT_EQ(prepare(), "succeeded");
    std::string archive = test::build_zip({{"a.js", "one"}, {"a.jx", "two"}});
    test::patch_name(archive, 1, "a.js");
    test::patch_declared_size(archive, 0, c.declared);
    test::patch_declared_size(archive, 1, c.declared);
    EXPECT_EQ(extract(archive), c.outcome);
    EXPECT_EQ(test::read_file(unpacked() / "a.js"), c.content);
  }
}

TEST_F(ApplyTest, ExtractFailsWhereAFileStandsInTheWayOfAFolder) {
  ASSERT_EQ(prepare(), "succeeded");
  EXPECT_EQ(extract({{"a", "file"}, {"a/b.js", "x"}}), "unpack failed: Not a directory");
  EXPECT_EQ(test::read_file(unpacked() / "a"), "file");
}

TEST_F(ApplyTest, ExtractOfAnEmptyArchiveLeavesAnEmptyFolder) {
  ASSERT_EQ(prepare(), "succeeded");
  // The end-of-central-directory record alone; writers do not produce it.
  EXPECT_EQ(extract(std::string("PK\x05\x06", 4) + std::string(18, '\0')), "succeeded");
  EXPECT_TRUE(fs::is_empty(unpacked()));
  EXPECT_EQ(outcome(find_plugin_root(staging())),
            "payload is not a Vexmo plugin folder: no manifest.xml at the expected depth");
}

TEST_F(ApplyTest, ExtractIgnoresTheArchivesModesAndWritesLinksAsFiles) {
  ASSERT_EQ(prepare(), "succeeded");
  EXPECT_EQ(extract({{"bin/", "", Method::Stored, 040700},
                     {"bin/run", "#!/bin/sh", Method::Deflate, 0104755},
                     {"secret", "s", Method::Deflate, 0100600},
                     {"link", "../../../etc/passwd", Method::Stored, 0120777}}),
            "succeeded");
  EXPECT_EQ(mode_of(unpacked() / "bin"), 0755u);
  EXPECT_EQ(mode_of(unpacked() / "bin/run"), 0644u);
  EXPECT_EQ(mode_of(unpacked() / "secret"), 0644u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(unpacked() / "link")));
  EXPECT_EQ(test::read_file(unpacked() / "link"), "../../../etc/passwd");
}

// --- Plugin root and validation -----------------------------------------------------------------

TEST_F(ApplyTest, FindPluginRootLooksAtTwoDepthsOnly) {
  const fs::path top = unpacked_dir(settings());
  const fs::path nested = top / "com.vexmo.resolve";
  const std::string none =
      "payload is not a Vexmo plugin folder: no manifest.xml at the expected depth";
  const struct {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string outcome;
    fs::path root;
  } cases[] = {
      {{"manifest.xml"}, {}, "succeeded", top},
      {{"com.vexmo.resolve/manifest.xml"}, {}, "succeeded", nested},
      {{"manifest.xml", "com.vexmo.resolve/manifest.xml"}, {}, "succeeded", top},
      {{"com.vexmo.resolve/manifest.xml"}, {"manifest.xml"}, "succeeded", nested},
      {{"com.vexmo.other/manifest.xml"}, {}, none, {}},
      {{"x/com.vexmo.resolve/manifest.xml"}, {}, none, {}},
      {{}, {"manifest.xml", "com.vexmo.resolve/manifest.xml"}, none, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.empty() ? c.folders.front() : c.files.front());
    ASSERT_EQ(prepare(), "succeeded");
    for (const auto& file : c.files) test::write_file(top / file, "m");
    for (const auto& folder : c.folders) fs::create_directories(top / folder);
    const auto root = find_plugin_root(staging());
    EXPECT_EQ(outcome(root), c.outcome);
    if (root) {
      EXPECT_EQ(root->path, c.root);
      EXPECT_EQ(root->name, c.root.filename());
      struct stat manifest {};
      EXPECT_EQ(::fstatat(root->folder.get(), "manifest.xml", &manifest, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_TRUE(S_ISREG(manifest.st_mode));
    }
  }
}

TEST_F(ApplyTest, ValidatePluginFolderChecksIdVersionAndEntryScriptInOrder) {
  const std::string prefix = "payload is not a Vexmo plugin folder: ";
  const std::string id = "<Id>com.vexmo.resolve</Id>";
  const std::string latin1 = id + "<Version>1.2.0</Version><Name>caf\xE9</Name>";
  const std::string wrong_version =
      prefix + "manifest.xml version disagrees with the release manifest (1.2.0)";
  const struct {
    std::string manifest;
    bool main_js_file;
    std::string outcome;
  } cases[] = {
      {manifest_xml("1.2.0"), true, "succeeded"},
      {"\xEF\xBB\xBF" + manifest_xml("1.2.0"), true, "succeeded"},
      {"<!-- " + id + " --><Version>1.2.0</Version>", true, "succeeded"},
      {id + "<Version>0.9</Version><Version>1.2.0</Version>", true, "succeeded"},
      {"<id>com.vexmo.resolve</id><Version>1.2.0</Version>", true,
       prefix + "manifest.xml does not declare <Id>com.vexmo.resolve</Id>"},
      {"<Id> com.vexmo.resolve </Id><Version>1.2.0</Version>", true,
       prefix + "manifest.xml does not declare <Id>com.vexmo.resolve</Id>"},
      {"<Id kind=\"x\">com.vexmo.resolve</Id><Version>1.2.0</Version>", true,
       prefix + "manifest.xml does not declare <Id>com.vexmo.resolve</Id>"},
      {"<Plugin/>", false, prefix + "manifest.xml does not declare <Id>com.vexmo.resolve</Id>"},
      {id + "<Version>1.2</Version>", true, wrong_version},
      {id + "<Version> 1.2.0 </Version>", true, wrong_version},
      {latin1, true,
       prefix + "unreadable manifest.xml: invalid UTF-8 at byte " +
           std::to_string(latin1.find('\xE9'))},
      {manifest_xml("1.2.0"), false, prefix + "no main.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    test::TestRoot root;
    const fs::path dir = root.dir() / "plugin";
    test::write_file(dir / "manifest.xml", c.manifest);
    test::write_file(dir / "deeper/main.js", "not here");
    if (c.main_js_file) {
      test::write_file(dir / "main.js", "");
    } else {
      fs::create_directories(dir / "main.js");
    }
    EXPECT_EQ(outcome(validate_plugin_folder(open_folder(dir), "1.2.0")), c.outcome);
  }
  test::TestRoot root;
  EXPECT_EQ(outcome(validate_plugin_folder(open_folder(root.dir()), "1.2.0")),
            prefix + "unreadable manifest.xml: No such file or directory");

  // A manifest the installed plugin could not be read back by is not installed.
  for (const std::size_t size : {kPluginManifestLimit, kPluginManifestLimit + 1}) {
    SCOPED_TRACE(size);
    const fs::path dir = root.dir() / ("sized-" + std::to_string(size));
    std::string manifest = manifest_xml("1.2.0");
    manifest.resize(size, ' ');
    test::write_file(dir / "manifest.xml", manifest);
    test::write_file(dir / "main.js", "");
    EXPECT_EQ(outcome(validate_plugin_folder(open_folder(dir), "1.2.0")),
              size == kPluginManifestLimit
                  ? "succeeded"
                  : prefix + "unreadable manifest.xml: file is larger than 1048576 bytes");
  }
}

// --- Bridge module and permission bits ----------------------------------------------------------

TEST_F(ApplyTest, ProvisionBridgeModuleCopiesTheHostsModule) {
  const fs::path plugin = dir() / "plugin";
  const fs::path module = plugin / "WorkflowIntegration.node";
  make_plugin(plugin, "1.0");
  EXPECT_EQ(outcome(provision_bridge_module(settings(), open_folder(plugin))),
            "WorkflowIntegration.node not found in the local Resolve install");
  EXPECT_FALSE(fs::exists(module));

  install_bridge_module(1, "second", 0754);
  EXPECT_EQ(outcome(provision_bridge_module(settings(), open_folder(plugin))), "succeeded");
  EXPECT_EQ(test::read_file(module), "second");
  EXPECT_EQ(mode_of(module), 0754u);

  // A copy that the payload carried is replaced, bits included.
  install_bridge_module(0, "first", 0705);
  ASSERT_EQ(::chmod(module.c_str(), 0600), 0);
  EXPECT_EQ(outcome(provision_bridge_module(settings(), open_folder(plugin))), "succeeded");
  EXPECT_EQ(test::read_file(module), "first");
  EXPECT_EQ(mode_of(module), 0705u);

  fs::remove(module);
  fs::create_directories(module);
  EXPECT_EQ(outcome(provision_bridge_module(settings(), open_folder(plugin))),
            "unpack failed: copying WorkflowIntegration.node: Is a directory");
}

// Runs `check` in a child process that an alarm ends if it waits too long; the child's exit
// status, or -1 when it did not end by itself.
int exit_status_of_bounded_child(const std::function<int()>& check) {
  constexpr unsigned kChildSeconds = 5;
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(kChildSeconds);
    ::_exit(check());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opening a FIFO without a writer would wait for one forever; a device or a folder must not
// be read either.
TEST_F(ApplyTest, BridgeModuleCopyRefusesAnythingButARegularFileAtOnce) {
  const fs::path fifo = dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir() / "folder");
  const fs::path copy = dir() / "copy";
  for (const fs::path& source : {fifo, fs::path("/dev/null"), dir() / "folder"}) {
    SCOPED_TRACE(source);
    const auto refused = [&] {
      const auto opened = open_regular_file(source);
      return !opened && opened.error() == "not a regular file" ? 0 : 1;
    };
    EXPECT_EQ(exit_status_of_bounded_child(refused), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
  }
}

#ifdef __linux__
// The copy takes the module's content and permission bits alone: neither its set-user-ID bit
// nor its extended attributes, and a link where the copy goes is replaced, not written through.
TEST_F(ApplyTest, BridgeModuleCopyCarriesContentAndPermissionBitsOnly) {
  const fs::path& source = settings().bridge_module_candidates[1];
  test::write_file(source, "module");
  ASSERT_EQ(::chmod(source.c_str(), 04754), 0);
  if (::setxattr(source.c_str(), "user.quarantine", "mark", 4, 0) != 0) {
    GTEST_SKIP() << "no extended attributes on this file system";
  }
  const fs::path plugin = dir() / "plugin";
  const fs::path copy = plugin / "WorkflowIntegration.node";
  const fs::path outside = dir() / "outside";
  make_plugin(plugin, "1.0");
  test::write_file(outside, "outside");
  fs::create_symlink(outside, copy);

  ASSERT_EQ(outcome(provision_bridge_module(settings(), open_folder(plugin))), "succeeded");
  struct stat status {};
  ASSERT_EQ(::lstat(copy.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0754u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(::llistxattr(copy.c_str(), nullptr, 0), 0);
  EXPECT_EQ(test::read_file(copy), "module");
  EXPECT_EQ(test::read_file(outside), "outside");
}

// Sets or clears a file's immutable flag; false when the file system keeps none.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

bool is_immutable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  int flags = 0;
  const bool read = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return read && (flags & FS_IMMUTABLE_FL) != 0;
}

// Clears the immutable flag of the named files when the test ends, so its folder can go.
class ImmutableFlagsCleared {
 public:
  explicit ImmutableFlagsCleared(std::vector<fs::path> paths) : paths_(std::move(paths)) {}
  ImmutableFlagsCleared(const ImmutableFlagsCleared&) = delete;
  ImmutableFlagsCleared& operator=(const ImmutableFlagsCleared&) = delete;
  ~ImmutableFlagsCleared() {
    for (const auto& path : paths_) (void)set_immutable(path, false);
  }

 private:
  std::vector<fs::path> paths_;
};

// An immutable copy could never be removed with staging, so every later cycle would fail.
TEST_F(ApplyTest, AnImmutableHostModuleLeavesLaterCyclesFree) {
  install_bridge_module(1, "module", 0755);
  const fs::path& source = settings().bridge_module_candidates[1];
  const fs::path plugin = unpacked() / "com.vexmo.resolve";
  const fs::path copy = plugin / "WorkflowIntegration.node";
  const ImmutableFlagsCleared cleared({source, copy});
  if (!set_immutable(source, true)) GTEST_SKIP() << "no immutable flag on this file system";

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(prepare(), "succeeded");
    make_plugin(plugin, "1.0");
    ASSERT_EQ(outcome(provision_bridge_module(settings(), open_folder(plugin))), "succeeded");
    EXPECT_FALSE(is_immutable(copy));
    EXPECT_EQ(test::read_file(copy), "module");
  }
}
#endif

TEST_F(ApplyTest, NormaliseModesSetsFoldersAndFilesAlike) {
  const fs::path plugin = dir() / "plugin";
  make_plugin(plugin, "1.0");
  test::write_file(plugin / "a/b/c/d/deep.js", "deep");
  fs::create_directories(plugin / "empty");
  for (const auto& [path, mode] :
       std::vector<std::pair<fs::path, mode_t>>{{plugin, 0700},
                                                {plugin / "a/b/c", 0700},
                                                {plugin / "a/b/c/d", 0500},
                                                {plugin / "empty", 0777},
                                                {plugin / "main.js", 0600},
                                                {plugin / "a/b/c/d/deep.js", 04755}}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  ASSERT_EQ(::mkfifo((plugin / "a/fifo").c_str(), 0600), 0);
  ASSERT_EQ(outcome(normalise_modes(open_folder(plugin))), "succeeded");
  for (const auto& entry : fs::recursive_directory_iterator(plugin)) {
    SCOPED_TRACE(entry.path());
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0755u : 0644u);
  }
  EXPECT_EQ(mode_of(plugin), 0755u);
}

// Extraction makes no links, so a link in the tree was planted: it is neither followed nor
// changed, and nothing it points at changes mode.
TEST_F(ApplyTest, NormaliseModesLeavesLinksAndWhatTheyNameAlone) {
  const fs::path plugin = dir() / "plugin";
  const fs::path outside = dir() / "outside";
  make_plugin(plugin, "1.0");
  test::write_file(outside / "secret", "s");
  test::write_file(outside / "folder/file", "f");
  ASSERT_EQ(::chmod((outside / "secret").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((outside / "folder").c_str(), 0700), 0);
  fs::create_symlink(outside / "secret", plugin / "to-file");
  fs::create_directory_symlink(outside / "folder", plugin / "lib/to-folder");
  fs::create_symlink(dir() / "gone", plugin / "lib/dangling");
  const auto outside_before = snapshot(dir() / "outside");

  ASSERT_EQ(outcome(normalise_modes(open_folder(plugin))), "succeeded");
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_EQ(mode_of(plugin / "lib/util.js"), 0644u);
  EXPECT_TRUE(fs::is_symlink(plugin / "lib/to-folder"));
}

#ifdef __linux__
// A folder that fails fails the stage, whatever the other thread goes on to finish after it: the
// failing folder comes right after a short one, while the other thread is still in a long one.
TEST_F(ApplyTest, NormaliseModesFailsWhenOneFolderFails) {
  const fs::path plugin = dir() / "plugin";
  const auto fill = [](const fs::path& folder, int files) {
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i) {
      const Descriptor file(
          ::open((folder / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(file.is_open());
    }
  };
  fill(plugin / "long", 12'000);
  fill(plugin / "short", 1'500);
  const fs::path locked = plugin / "short/locked";
  fs::create_directories(locked);
  if (!set_immutable(locked, true)) GTEST_SKIP() << "no immutable flag on this file system";
  const ImmutableFlagsCleared cleared({locked});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(outcome(normalise_modes(open_folder(plugin))),
              "unpack failed: normalising modes: Operation not permitted");
  }
}
#endif

// --- Swap ---------------------------------------------------------------------------------------

// The moves of a volume that cannot exchange two names: the old folder goes aside by name.
SwapMoves without_exchange() {
  SwapMoves moves;
  moves.exchange = [](int, const char*, int, const char*) {
    errno = ENOTSUP;
    return -1;
  };
  return moves;
}

TEST_F(ApplyTest, SwapReplacesTheInstalledPlugin) {
  enum class Before { Nothing, Plugin, PluginAndLeftover, LeftoverOnly };
  for (const bool exchange : {true, false}) {
    for (const Before before :
         {Before::Nothing, Before::Plugin, Before::PluginAndLeftover, Before::LeftoverOnly}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(before)) + (exchange ? " exchanged" : " aside"));
      Machine t;
      ASSERT_EQ(t.prepare(), "succeeded");
      Settings& s = t.settings();
      const fs::path installed = plugin_dir(s);
      if (before == Before::Plugin || before == Before::PluginAndLeftover) {
        make_plugin(installed, "1.0");
        test::write_file(installed / "old-only.js", "old");
      }
      if (before == Before::PluginAndLeftover || before == Before::LeftoverOnly) {
        make_plugin(t.aside(), "0.9");
      }
      const fs::path incoming = unpacked_dir(s) / "com.vexmo.resolve";
      make_plugin(incoming, "2.0");
      const auto expected = snapshot(incoming);

      const SwapMoves moves = exchange ? SwapMoves{} : without_exchange();
      ASSERT_EQ(outcome(swap_into_place(s, t.staging(), root_at(incoming), moves)), "succeeded");
      EXPECT_EQ(snapshot(installed), expected);
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.aside())));
      EXPECT_FALSE(fs::exists(fs::symlink_status(s.staging_dir)));
      EXPECT_EQ(t.log(), "");
    }
  }
}

TEST_F(ApplyTest, SwapMovesTheUnpackedFolderItselfWhenItIsTheRoot) {
  ASSERT_EQ(prepare(), "succeeded");
  make_plugin(unpacked(), "2.0");
  ASSERT_EQ(outcome(swap_into_place(settings(), staging(), root_at(unpacked()))), "succeeded");
  EXPECT_EQ(installed_version(settings()), "2.0");
  EXPECT_FALSE(fs::exists(settings().staging_dir));
}

TEST_F(ApplyTest, SwapRollsBackWhenTheNewFolderCannotMoveIn) {
  OtherVolume other;
  if (!other.differs_from(dir())) GTEST_SKIP() << "no second file system at /dev/shm";
  ASSERT_EQ(prepare(), "succeeded");
  const fs::path incoming = other.dir() / "com.vexmo.resolve";
  make_plugin(incoming, "2.0");
  make_plugin(target(), "1.0");
  const auto before = snapshot(target());

  // The exchange fails for the other volume too: the two renames try, and the second fails.
  const SwapMoves moves;
  EXPECT_EQ(outcome(swap_into_place(settings(), staging(), root_at(incoming), moves)),
            "swap failed: Invalid cross-device link");
  EXPECT_EQ(snapshot(target()), before);
  EXPECT_FALSE(fs::exists(aside()));
  EXPECT_TRUE(log().ends_with("] " + std::string(kRollbackLine) + "\n")) << log();
  EXPECT_EQ(installed_version(settings()), "1.0");

  // A folder left aside with no plugin in place is the last install: it is put back, and it is
  // what the failed swap rolls back to.
  fs::rename(target(), aside());
  EXPECT_EQ(outcome(swap_into_place(settings(), staging(), root_at(incoming), moves)),
            "swap failed: Invalid cross-device link");
  EXPECT_EQ(snapshot(target()), before);
  EXPECT_FALSE(fs::exists(aside()));

  // A rollback that cannot move the old folder back says where it is, and the next swap takes
  // it for the leftover it is.
  SwapMoves failing_back = moves;
  failing_back.rename = [](int from_folder, const char* from, int to_folder, const char* to) {
    if (std::string_view(from) == "com.vexmo.resolve.previous") {
      errno = EROFS;
      return -1;
    }
    return ::renameat(from_folder, from, to_folder, to);
  };
  EXPECT_EQ(outcome(swap_into_place(settings(), staging(), root_at(incoming), failing_back)),
            "swap failed: Invalid cross-device link");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(snapshot(aside()), before);
  EXPECT_TRUE(log().ends_with("] swap failed, and the previous install is left at " +
                              aside().string() + ": Read-only file system\n"))
      << log();

  const fs::path next = unpacked() / "com.vexmo.resolve";
  make_plugin(next, "2.1");
  ASSERT_EQ(outcome(swap_into_place(settings(), staging(), root_at(next))), "succeeded");
  EXPECT_EQ(installed_version(settings()), "2.1");
  EXPECT_FALSE(fs::exists(aside()));
}

// Whoever may rename in the plugins folder can put anything at the aside name or at the
// plugin's. At the aside name only this plugin's own folder is removed; at the plugin's, a link
// goes as a link and a folder of root's that is no other plugin is replaced (the installed
// plugin's manifest may be damaged). Anything else stays as it is, and the swap is refused
// naming it.
TEST_F(ApplyTest, TheSwapReplacesAndRemovesOnlyThisPluginsOwnFolder) {
  const struct {
    std::string name;
    std::function<void(Machine&, const fs::path&)> place;
    bool replaced_as_the_plugin;  // at the plugin's name: no other's, and no other plugin
    bool needs_root = false;      // to give a folder to another user
  } strangers[] = {
      {"another vendor's plugin",
       [](Machine&, const fs::path& at) {
         test::write_file(at / "manifest.xml", "<Id>com.other.plugin</Id><Version>3.0</Version>");
         test::write_file(at / "main.js", "other");
       },
       false},
      {"a folder without a manifest",
       [](Machine&, const fs::path& at) { test::write_file(at / "data/kept", "kept"); }, true},
      {"this plugin's manifest in another user's folder",
       [](Machine&, const fs::path& at) {
         make_plugin(at, "0.9");
         ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
       },
       false, true},
      {"a link to this plugin's folder",
       [](Machine& t, const fs::path& at) {
         make_plugin(t.dir() / "linked", "0.9");
         fs::create_directory_symlink(t.dir() / "linked", at);
       },
       true},
      {"a plain file", [](Machine&, const fs::path& at) { test::write_file(at, "in the way"); },
       false},
  };
  enum class Where { AsideWithPlugin, AsideAlone, Target };
  for (const auto& stranger : strangers) {
    if (stranger.needs_root && ::geteuid() != 0) continue;
    for (const Where where : {Where::AsideWithPlugin, Where::AsideAlone, Where::Target}) {
      for (const bool exchange : {true, false}) {
        SCOPED_TRACE(stranger.name + " at " + std::to_string(static_cast<int>(where)) +
                     (exchange ? " exchanged" : " aside"));
        Machine t;
        ASSERT_EQ(t.prepare(), "succeeded");
        if (where == Where::AsideWithPlugin) make_plugin(t.target(), "1.0");
        const fs::path at = where == Where::Target ? t.target() : t.aside();
        fs::create_directories(at.parent_path());
        stranger.place(t, at);
        const fs::path incoming = t.unpacked() / "com.vexmo.resolve";
        make_plugin(incoming, "2.0");
        const auto before = snapshot(t.dir());
        const auto linked = snapshot(t.dir() / "linked");

        const SwapMoves moves = exchange ? SwapMoves{} : without_exchange();
        const std::string result =
            outcome(swap_into_place(t.settings(), t.staging(), root_at(incoming), moves));
        if (where == Where::Target && stranger.replaced_as_the_plugin) {
          EXPECT_EQ(result, "succeeded");
          EXPECT_EQ(installed_version(t.settings()), "2.0");
          EXPECT_FALSE(fs::exists(fs::symlink_status(t.aside())));
          EXPECT_EQ(snapshot(t.dir() / "linked"), linked);
        } else {
          EXPECT_EQ(result, "swap failed: " + at.string() + " is not this plugin's; move it away");
          EXPECT_EQ(snapshot(t.dir()), before);
        }
        EXPECT_EQ(t.log(), "");
      }
    }
  }
}

// What the swap moves out is matched to the folder it checked: a folder put in the plugin's
// place between the check and the move is never removed.
TEST_F(ApplyTest, AFolderSlippedInBeforeTheMoveIsNotRemoved) {
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchanged" : "aside");
    Machine t;
    ASSERT_EQ(t.prepare(), "succeeded");
    make_plugin(t.target(), "1.0");
    const fs::path stranger = t.dir() / "stranger";
    test::write_file(stranger / "manifest.xml", "<Id>com.other.plugin</Id>");
    const auto stranger_tree = snapshot(stranger);
    const fs::path incoming = t.unpacked() / "com.vexmo.resolve";
    make_plugin(incoming, "2.0");
    const auto incoming_tree = snapshot(incoming);

    SwapMoves moves = exchange ? SwapMoves{} : without_exchange();
    bool slipped = false;
    moves.exchange = [&, exchange_names = moves.exchange](int from_folder, const char* from,
                                                          int to_folder, const char* to) {
      if (!std::exchange(slipped, true)) {
        fs::rename(t.target(), t.dir() / "old");
        fs::rename(stranger, t.target());
      }
      return exchange_names(from_folder, from, to_folder, to);
    };
    const std::string result =
        outcome(swap_into_place(t.settings(), t.staging(), root_at(incoming), moves));
    if (exchange) {
      EXPECT_EQ(result,
                "swap failed: " + t.target().string() + " is not this plugin's; move it away");
      EXPECT_EQ(snapshot(t.target()), stranger_tree);
      EXPECT_EQ(snapshot(incoming), incoming_tree);
    } else {
      EXPECT_EQ(result, "succeeded");
      EXPECT_EQ(snapshot(t.target()), incoming_tree);
      EXPECT_EQ(snapshot(t.aside()), stranger_tree);
    }
  }
}

TEST_F(ApplyTest, SwapFailuresBeforeTheMovesLeaveEverythingInPlace) {
  OtherVolume other;
  if (!other.differs_from(dir())) GTEST_SKIP() << "no second file system at /dev/shm";
  ASSERT_EQ(prepare(), "succeeded");
  const fs::path incoming = other.dir() / "com.vexmo.resolve";
  make_plugin(incoming, "2.0");
  const auto incoming_tree = snapshot(incoming);

  // First installation: nothing to roll back to, nothing logged.
  EXPECT_EQ(outcome(swap_into_place(settings(), staging(), root_at(incoming))),
            "swap failed: Invalid cross-device link");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(log(), "");

  // The old folder cannot go aside.
  make_plugin(target(), "1.0");
  const auto before = snapshot(target());
  SwapMoves moves = without_exchange();
  moves.rename = [](int, const char*, int, const char*) {
    errno = EACCES;
    return -1;
  };
  EXPECT_EQ(outcome(swap_into_place(settings(), staging(), root_at(incoming), moves)),
            "swap failed: moving old aside: Permission denied");
  EXPECT_EQ(snapshot(target()), before);
  EXPECT_EQ(snapshot(incoming), incoming_tree);
  EXPECT_EQ(log(), "");

  Settings blocked = settings();
  test::write_file(dir() / "file", "");
  blocked.plugins_root = dir() / "file/plugins";
  EXPECT_EQ(outcome(swap_into_place(blocked, staging(), root_at(incoming))),
            "swap failed: Not a directory");
  blocked.plugins_root = "";
  EXPECT_EQ(outcome(swap_into_place(blocked, staging(), root_at(incoming))),
            "swap failed: plugins root has no parent");
  EXPECT_EQ(snapshot(incoming), incoming_tree);
}

// --- The whole pipeline -------------------------------------------------------------------------

std::vector<ZipEntry> plugin_archive(std::string_view version) {
  return {{"com.vexmo.resolve/", ""},
          {"com.vexmo.resolve/manifest.xml", manifest_xml(version)},
          {"com.vexmo.resolve/main.js", "// " + std::string(version), Method::Deflate, 0100600},
          {"com.vexmo.resolve/lib/util.js", "util", Method::Stored}};
}

TEST_F(ApplyTest, InstallsTheReleaseWithModuleAndUniformModes) {
  install_bridge_module(1, "module", 0755);
  make_plugin(target(), "1.0");
  const Release release = serve(test::build_zip(plugin_archive("2.0")), "2.0");

  ASSERT_EQ(outcome(install_release(settings(), release)), "succeeded");
  const std::map<std::string, std::string> expected = {
      {"WorkflowIntegration.node", "644 file module"},
      {"lib", "755 folder"},
      {"lib/util.js", "644 file util"},
      {"main.js", "644 file // 2.0"},
      {"manifest.xml", "644 file " + manifest_xml("2.0")},
  };
  EXPECT_EQ(snapshot(target()), expected);
  EXPECT_EQ(mode_of(target()), 0755u);
  EXPECT_FALSE(fs::exists(aside()));
  EXPECT_FALSE(fs::exists(settings().staging_dir));
  EXPECT_EQ(installed_version(settings()), "2.0");
}

// Arranges a bridge module candidate that `link` makes a link to a root-only file.
std::function<Release(Machine&)> linked_module(void (*link)(const fs::path& target,
                                                            const fs::path& name)) {
  return [link](Machine& t) {
    const fs::path& module = t.settings().bridge_module_candidates[1];
    fs::remove(module);
    link(t.root_only_secret(), module);
    return t.serve(test::build_zip(plugin_archive("2.0")), "2.0");
  };
}

TEST_F(ApplyTest, AFailureAtAnyStageLeavesTheInstalledPluginAsItWas) {
  OtherVolume other;
  const bool two_volumes = other.differs_from(dir());
  const struct {
    std::string stage;
    std::function<Release(Machine&)> arrange;
    std::string outcome;  // "{url}" stands for the release's url
  } cases[] = {
      {"staging",
       [](Machine& t) {
         test::write_file(t.settings().staging_dir, "a file");
         return t.serve(test::build_zip(plugin_archive("2.0")), "2.0");
       },
       "unpack failed: Not a directory"},
      {"download",
       [](Machine& t) {
         Release release = t.serve(test::build_zip(plugin_archive("2.0")), "2.0");
         release.url += ".missing";
         return release;
       },
       "download failed: {url} returned HTTP status 404"},
      {"digest",
       [](Machine& t) {
         Release release = t.serve(test::build_zip(plugin_archive("2.0")), "2.0");
         release.sha256 = std::string(64, '0');
         return release;
       },
       "sha256 mismatch: manifest says " + std::string(64, '0') + ", payload is {digest}"},
      {"extraction",
       [](Machine& t) {
         auto entries = plugin_archive("2.0");
         entries.push_back({"../com.vexmo.resolve/main.js", "evil"});
         return t.serve(test::build_zip(entries), "2.0");
       },
       "unpack failed: entry ../com.vexmo.resolve/main.js has an unsafe path"},
      {"NUL in a stored name",
       [](Machine& t) {
         auto entries = plugin_archive("2.0");
         entries.push_back({"com.vexmo.resolve/lib/a?b.js", "evil"});
         std::string archive = test::build_zip(entries);
         test::patch_name(archive, entries.size() - 1,
                          std::string("com.vexmo.resolve/lib/a\0b.js", 28));
         return t.serve(archive, "2.0");
       },
       "unpack failed: entry com.vexmo.resolve/lib/a b.js has an unsafe path"},
      {"entry of exactly the ceiling with a wrong CRC",
       [](Machine& t) {
         std::string archive =
             zip_of_zeros(t.dir() / "zeros.zip", {{"main.js", kExpansionCeiling}});
         test::patch_crc(archive, 0, 0x12345678);
         return t.serve(archive, "2.0");
       },
       "unpack failed: CRC error"},
      {"validation",
       [](Machine& t) { return t.serve(test::build_zip(plugin_archive("2.0")), "2.1"); },
       "payload is not a Vexmo plugin folder: manifest.xml version disagrees with the release "
       "manifest (2.1)"},
      {"bridge module missing",
       [](Machine& t) {
         fs::remove(t.settings().bridge_module_candidates[1]);
         return t.serve(test::build_zip(plugin_archive("2.0")), "2.0");
       },
       "WorkflowIntegration.node not found in the local Resolve install"},
      {"bridge module a symbolic link to a root-only file", linked_module(fs::create_symlink),
       "WorkflowIntegration.node not found in the local Resolve install"},
      {"bridge module a hard link to a root-only file", linked_module(fs::create_hard_link),
       "WorkflowIntegration.node not found in the local Resolve install"},
      {"bridge module a root-only file renamed into its place",
       [](Machine& t) {
         t.install_bridge_module(1, kSecret, 0600);
         return t.serve(test::build_zip(plugin_archive("2.0")), "2.0");
       },
       "WorkflowIntegration.node not found in the local Resolve install"},
      {"bridge module copy",
       [](Machine& t) {
         auto entries = plugin_archive("2.0");
         entries.push_back({"com.vexmo.resolve/WorkflowIntegration.node/", ""});
         return t.serve(test::build_zip(entries), "2.0");
       },
       "unpack failed: copying WorkflowIntegration.node: Is a directory"},
      {"swap",
       [&other](Machine& t) {
         t.settings().staging_dir = other.dir() / "Vexmo/Updater/staging";
         return t.serve(test::build_zip(plugin_archive("2.0")), "2.0");
       },
       "swap failed: Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    if (c.stage == "swap" && !two_volumes) continue;
    Machine t;
    t.install_bridge_module(1, "module", 0755);
    make_plugin(t.target(), "1.0");
    test::write_file(t.target() / "WorkflowIntegration.node", "old module");
    const auto before = snapshot(t.settings().plugins_root);
    const Release release = c.arrange(t);

    std::string expected = c.outcome;
    if (const auto at = expected.find("{url}"); at != std::string::npos) {
      expected.replace(at, 5, release.url);
    }
    if (const auto at = expected.find("{digest}"); at != std::string::npos) {
      expected.replace(at, 8, sha256_hex_of_file(t.served()).value_or(""));
    }
    EXPECT_EQ(outcome(install_release(t.settings(), release)), expected);
    EXPECT_EQ(snapshot(t.settings().plugins_root), before);
    EXPECT_EQ(t.copies_of_the_secret(), std::vector<std::string>{});
  }
}

// The plugins folder is reached from "/" without following a link and made where it is missing;
// a link on the way (whoever could plant it: the folders are the host's) refuses the install
// before anything is downloaded, made or moved where it leads. Owners are not looked at.
TEST_F(ApplyTest, TheWayToThePluginsFolderFollowsNoLink) {
  const struct {
    std::string name;
    // Returns the link on the way, or nothing; `elsewhere` is an empty folder it may lead to.
    std::function<std::optional<fs::path>(Machine&, const fs::path& elsewhere)> arrange;
  } cases[] = {
      {"DaVinci Resolve a link to another folder",
       [](Machine& t, const fs::path& elsewhere) -> std::optional<fs::path> {
         const fs::path resolve = t.settings().plugins_root.parent_path();
         fs::rename(resolve, t.dir() / "real Resolve");
         fs::create_directory_symlink(elsewhere, resolve);
         return resolve;
       }},
      {"DaVinci Resolve a link to a folder that is not there",
       [](Machine& t, const fs::path& elsewhere) -> std::optional<fs::path> {
         const fs::path resolve = t.settings().plugins_root.parent_path();
         fs::rename(resolve, t.dir() / "real Resolve");
         fs::create_directory_symlink(elsewhere / "missing", resolve);
         return resolve;
       }},
      {"the plugins folder a link to the real one",
       [](Machine& t, const fs::path&) -> std::optional<fs::path> {
         const fs::path& plugins = t.settings().plugins_root;
         fs::rename(plugins, t.dir() / "real plugins");
         fs::create_directory_symlink(t.dir() / "real plugins", plugins);
         return plugins;
       }},
      {"the plugins folder missing: made 0755",
       [](Machine& t, const fs::path&) -> std::optional<fs::path> {
         fs::remove_all(t.settings().plugins_root);
         return std::nullopt;
       }},
      {"folders on the way of another user",
       [](Machine& t, const fs::path&) -> std::optional<fs::path> {
         const fs::path& plugins = t.settings().plugins_root;
         for (const fs::path& folder : {plugins.parent_path(), plugins}) {
           if (::geteuid() == 0) {
             EXPECT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
           }
         }
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    t.install_bridge_module(1, "module", 0755);
    make_plugin(t.target(), "1.0");
    const fs::path elsewhere = t.dir() / "elsewhere";
    fs::create_directories(elsewhere);
    const Release release = t.serve(test::build_zip(plugin_archive("2.0")), "2.0");
    const auto link = c.arrange(t, elsewhere);
    // Everything but the program's own folders, where staging is made and filled.
    const auto outside_vexmo = [&t] {
      auto tree = snapshot(t.dir());
      std::erase_if(tree, [](const auto& entry) {
        return entry.first.starts_with("Library/Application Support/Vexmo") ||
               entry.first.starts_with("Library/Logs");
      });
      return tree;
    };
    const auto before = outside_vexmo();

    const std::string result = outcome(install_release(t.settings(), release));
    if (link) {
      EXPECT_EQ(result, "swap failed: " + link->string() + " is a symbolic link");
      // Refused before the download: nothing fetched, not even staging made.
      EXPECT_EQ(t.log(), "");
      EXPECT_FALSE(fs::exists(t.settings().staging_dir));
      EXPECT_EQ(outside_vexmo(), before);
      EXPECT_TRUE(fs::is_empty(elsewhere));
      EXPECT_EQ(installed_version(t.settings()), std::nullopt);
    } else {
      EXPECT_EQ(result, "succeeded");
      EXPECT_EQ(installed_version(t.settings()), "2.0");
      EXPECT_EQ(mode_of(t.settings().plugins_root), 0755u);
    }
  }
}

// A write that stores only part of its bytes is resumed, and when the rest cannot be stored the
// stage fails with the system's reason: neither a payload nor a plugin file is kept cut short.
TEST_F(ApplyTest, AShortWriteFailsTheStageThatMadeIt) {
  constexpr rlim_t kLimit = 2'000;
  const struct {
    std::string stage;
    ZipEntry large;  // added to the plugin
    std::string outcome;
  } cases[] = {
      // Stored, so the archive itself passes the limit.
      {"download",
       {"com.vexmo.resolve/lib/large.js", std::string(3'000, 'x'), Method::Stored},
       "download failed: File too large"},
      // Deflated, so only what is unpacked passes it.
      {"extraction",
       {"com.vexmo.resolve/lib/large.js", std::string(20'000, 'x'), Method::Deflate},
       "unpack failed: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    Machine t;
    t.install_bridge_module(1, "module", 0755);
    make_plugin(t.target(), "1.0");
    auto entries = plugin_archive("2.0");
    entries.push_back(c.large);
    const Release release = t.serve(test::build_zip(entries), "2.0");
    const auto before = snapshot(t.settings().plugins_root);
    std::string result;
    {
      const test::FileSizeLimit limit(kLimit);
      result = outcome(install_release(t.settings(), release));
    }
    EXPECT_EQ(result, c.outcome);
    EXPECT_EQ(snapshot(t.settings().plugins_root), before);
  }
}

// What is unpacked is the file that was digested, through the descriptor the download wrote: an
// archive put at the payload's path while the body still trickles in is never installed.
TEST_F(ApplyTest, InstallsWhatWasDigestedNotWhatNowStandsAtThePayloadPath) {
  install_bridge_module(1, "module", 0755);
  auto entries = plugin_archive("2.0");
  entries.push_back({"com.vexmo.resolve/padding.bin", std::string(24 * 1024, 'p'), Method::Stored});
  const Release release = serve(test::build_zip(entries), "2.0", std::chrono::milliseconds(10));
  auto planted_entries = plugin_archive("2.0");
  planted_entries[2].content = "planted";
  test::write_file(dir() / "planted.zip", test::build_zip(planted_entries));

  std::thread planter([&] {
    const fs::path payload = payload_path(settings());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(payload) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::rename(dir() / "planted.zip", payload);
  });
  const auto installed = install_release(settings(), release);
  planter.join();
  EXPECT_FALSE(fs::exists(dir() / "planted.zip"));  // it was put in place in time
  ASSERT_EQ(outcome(installed), "succeeded");
  EXPECT_EQ(test::read_file(target() / "main.js"), "// 2.0");
}

// Between any two stages, someone who could write in Updater/ swaps it, or staging's unpacked
// folder, for a tree of links to files and folders outside. No stage follows them: nothing
// outside changes mode, owner or content, and no link is installed.
TEST_F(ApplyTest, ATreeOfLinksSwappedInBetweenStagesChangesNothingOutside) {
  const std::vector<std::string> stages = {
      "prepare_staging",        "download_payload",        "extract_payload", "find_plugin_root",
      "validate_plugin_folder", "provision_bridge_module", "normalise_modes"};
  enum class Swapped { Updater, Unpacked, PluginFolder };
  const std::string looped = "unpack failed: Too many levels of symbolic links";
  const std::string no_manifest =
      "payload is not a Vexmo plugin folder: no manifest.xml at the expected depth";
  // The outcome after each stage in turn; staging's own descriptors carry the installation on
  // in the folders it made wherever they have been moved.
  const std::map<Swapped, std::vector<std::string>> outcomes = {
      {Swapped::Updater, std::vector<std::string>(stages.size(), "succeeded")},
      {Swapped::Unpacked,
       {looped, looped, no_manifest, "succeeded", "succeeded", "succeeded", "succeeded"}},
      {Swapped::PluginFolder,
       {looped, looped, no_manifest, "{replaced}", "{replaced}", "{replaced}", "{replaced}"}},
  };
  for (const auto& [swapped, expected_outcomes] : outcomes) {
    for (std::size_t gap = 0; gap < stages.size(); ++gap) {
      const std::string& after = stages[gap];
      SCOPED_TRACE(std::to_string(static_cast<int>(swapped)) + " swapped after " + after);
      Machine t;
      t.install_bridge_module(1, "module", 0755);
      make_plugin(t.target(), "1.0");
      const fs::path outside = t.dir() / "outside";
      test::write_file(outside / "manifest.xml", manifest_xml("2.0"));
      test::write_file(outside / "main.js", "outside");
      test::write_file(outside / "folder/file", "outside");
      for (const auto& [path, mode] :
           std::vector<std::pair<fs::path, mode_t>>{{outside / "manifest.xml", 0600},
                                                    {outside / "main.js", 0600},
                                                    {outside / "folder", 0700},
                                                    {outside / "folder/file", 0600}}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      }
      const auto outside_before = snapshot(outside);
      const auto owners_before = owners(outside);

      // The tree of links, in place of `folder`, which goes aside.
      const auto plant = [&](const fs::path& folder) {
        if (fs::exists(folder)) fs::rename(folder, folder.string() + ".moved");
        const fs::path plugin = swapped == Swapped::Updater
                                    ? folder / "staging/unpacked/com.vexmo.resolve"
                                : swapped == Swapped::Unpacked ? folder / "com.vexmo.resolve"
                                                               : folder;
        fs::create_directories(plugin);
        fs::create_symlink(outside / "manifest.xml", plugin / "manifest.xml");
        fs::create_symlink(outside / "main.js", plugin / "main.js");
        fs::create_directory_symlink(outside / "folder", plugin / "lib");
        fs::create_symlink(outside / "main.js", plugin / "WorkflowIntegration.node");
        fs::create_symlink(outside / "main.js", plugin.parent_path() / "manifest.xml");
      };
      const auto between = [&](std::string_view stage) {
        if (stage != after) return;
        const fs::path& staging = t.settings().staging_dir;
        plant(swapped == Swapped::Updater    ? staging.parent_path()
              : swapped == Swapped::Unpacked ? staging / "unpacked"
                                             : staging / "unpacked/com.vexmo.resolve");
      };

      const Release release = t.serve(test::build_zip(plugin_archive("2.0")), "2.0");
      const std::string result = [&]() -> std::string {
        auto staging = prepare_staging(t.settings());
        if (!staging) return outcome(staging);
        between("prepare_staging");
        const auto payload = download_payload(t.settings(), *staging, release.url);
        if (!payload) return outcome(payload);
        between("download_payload");
        if (auto done = extract_payload(*staging, payload->file); !done) return outcome(done);
        between("extract_payload");
        const auto root = find_plugin_root(*staging);
        if (!root) return outcome(root);
        between("find_plugin_root");
        if (auto done = validate_plugin_folder(root->folder, "2.0"); !done) return outcome(done);
        between("validate_plugin_folder");
        if (auto done = provision_bridge_module(t.settings(), root->folder); !done) {
          return outcome(done);
        }
        between("provision_bridge_module");
        if (auto done = normalise_modes(root->folder); !done) return outcome(done);
        between("normalise_modes");
        return outcome(swap_into_place(t.settings(), *staging, *root));
      }();

      std::string expected = expected_outcomes[gap];
      if (expected == "{replaced}") {
        expected = "swap failed: " + unpacked_dir(t.settings()).string() +
                   "/com.vexmo.resolve was replaced after it was checked";
      }
      EXPECT_EQ(result, expected);
      EXPECT_EQ(snapshot(outside), outside_before);
      EXPECT_EQ(owners(outside), owners_before);
      for (const auto& entry : fs::recursive_directory_iterator(t.target())) {
        EXPECT_FALSE(entry.is_symlink()) << entry.path();
      }
      const std::string installed = test::read_file(t.target() / "main.js");
      if (result == "succeeded") {
        EXPECT_EQ(installed, "// 2.0");
      } else {
        EXPECT_EQ(installed, "// 1.0") << result;
      }
    }
  }
}

}  // namespace
}  // namespace vexmo
