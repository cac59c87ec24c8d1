/*
 * Follows a plugin folder from disk to text and back: read_tree turns an open folder into entries,
 * format_listing turns entries into lines, and parse_listing turns lines into entries again. The
 * fixture builds a real folder for the reading tests, which compare a whole listing or an exact
 * error message. The parsing tests need no disk and check that listings have one accepted spelling
 * and order.
 */
#include "tree_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "support/signing.h"
#include "support/test_root.h"

namespace vexmo {
namespace {

namespace fs = std::filesystem;

// A plugin folder in a temporary folder, opened as the updater opens one.
class TreeListing : public testing::Test {
 protected:
  // A folder inside the temporary one, so a test can delete and remake it while scratch_ stays.
  fs::path root() const { return scratch_.dir() / "com.vexmo.resolve"; }
  // The chmod after the write gives the file exactly `mode`, whatever the umask took away at its
  // creation. A failed ASSERT_EQ leaves only this helper, not the test that called it.
  void file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    test::write_file(root() / path, content);
    ASSERT_EQ(::chmod((root() / path).c_str(), mode), 0);
  }
  // An empty `path` means the plugin folder itself. Missing parents are created too, but only the
  // last folder gets `mode`.
  void folder(const std::string& path, mode_t mode = 0755) {
    fs::create_directories(root() / path);
    ASSERT_EQ(::chmod((root() / path).c_str(), mode), 0);
  }
  // Opens the folder anew for each reading, so a test can change or remake it between calls. The
  // result holds either the reading or a message, which tests compare word for word.
  std::expected<TreeReading, std::string> read(const TreeLimits& limits = default_tree_limits()) {
    const Descriptor opened(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(opened.is_open());
    return read_tree(opened.get(), limits);
  }
  // A failed reading is recorded as a test failure and yields "", because `reading->` must not be
  // used on an error.
  std::string listing() {
    const auto reading = read();
    EXPECT_TRUE(reading) << reading.error();
    return reading ? format_listing(reading->entries) : "";
  }
  // Spells out the expected line without calling format_listing, so the formatter is not checked
  // against itself. For "dash" at a-b it gives "F 4 ", the digest, " a-b" and a line feed.
  static std::string line(const std::string& content, const std::string& path) {
    return "F " + std::to_string(content.size()) + " " + test::sha256_hex(content) + " " + path +
           "\n";
  }

  // A fresh plugin folder of two files, one in a folder.
  void small_plugin() {
    // Starting from nothing lets a loop call this for each case without inheriting the file or
    // mode that the case before left behind.
    fs::remove_all(root());
    folder("");
    file("main.js", "m");
    file("js/app.js", "a");
  }

  // read() opens the folder, so it must exist even for a test that adds nothing.
  void SetUp() override { folder(""); }

 private:
  test::TestRoot scratch_;
};

// Paths sort by their bytes: "a-b" before "a/x" ('-' is 0x2D, '/' 0x2F), "Z" before "a", and a
// name in UTF-8 after every ASCII one. Only the top-level host module is left out.
TEST_F(TreeListing, WritesEveryFolderAndFileSortedByTheirBytes) {
  file("manifest.xml", "<Version>1.4.0</Version>");
  file("main.js", "main();\n");
  file("a/x", "");
  file("a-b", "dash");
  file("Z", "upper");
  file("\xC3\xA9t\xC3\xA9.txt", "summer");
  folder("empty");
  file("WorkflowIntegration.node", "host module");
  file("a/WorkflowIntegration.node", "a copy of the vendor's");

  // "D a" precedes "a-b" because it is a prefix of it, yet the files in a/ come after "a-b". A
  // folder's contents therefore need not follow its own line directly.
  EXPECT_EQ(listing(), line("upper", "Z") + "D a\n" + line("dash", "a-b") +
                           line("a copy of the vendor's", "a/WorkflowIntegration.node") +
                           line("", "a/x") + "D empty\n" + line("main();\n", "main.js") +
                           line("<Version>1.4.0</Version>", "manifest.xml") +
                           line("summer", "\xC3\xA9t\xC3\xA9.txt"));
  EXPECT_TRUE(read()->uniform_modes);
  // An empty folder lists as nothing.
  fs::remove_all(root());
  folder("");
  EXPECT_EQ(listing(), "");
  EXPECT_EQ(listing_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(TreeListing, ModesOtherThan755And644AreSeenWhereverTheyAre) {
  const struct {
    std::string name;
    std::string path;
    mode_t mode;
    bool uniform;
  } cases[] = {
      {"as installed", "", 0755, true},
      {"the root 0700", "", 0700, false},
      {"a folder 0775", "js", 0775, false},
      {"a file 0666", "js/app.js", 0666, false},
      {"a file 0755", "main.js", 0755, false},
      {"the top-level host module is not looked at", "WorkflowIntegration.node", 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    small_plugin();
    // Written for every case so that the last one has a module to chmod to 0600.
    file("WorkflowIntegration.node", "n");
    ASSERT_EQ(::chmod((root() / c.path).c_str(), c.mode), 0);
    // An unusual mode only clears uniform_modes; the reading itself still succeeds.
    const auto reading = read();
    ASSERT_TRUE(reading) << reading.error();
    EXPECT_EQ(reading->uniform_modes, c.uniform);
  }
}

// A link, a FIFO (never opened: the reading would wait for a writer) or a control byte in a name
// makes the folder match no listing, wherever it is.
TEST_F(TreeListing, AnythingButFoldersAndFilesMatchesNoListing) {
  // Messages give paths relative to the plugin folder. For a control byte they name only the
  // folder holding the entry, "." being the top, so the byte itself is not in the message.
  const struct {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string error;
  } cases[] = {
      {"a link to a file",
       [](const fs::path& at) { fs::create_symlink("main.js", at / "link.js"); },
       "link.js is a symbolic link"},
      {"a link to a folder",
       [](const fs::path& at) { fs::create_directory_symlink("/etc", at / "js/etc"); },
       "js/etc is a symbolic link"},
      {"a dangling link", [](const fs::path& at) { fs::create_symlink("gone", at / "gone"); },
       "gone is a symbolic link"},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo((at / "js/pipe").c_str(), 0644), 0); },
       "js/pipe is a FIFO"},
      {"a line feed in a name", [](const fs::path& at) { test::write_file(at / "js/a\nb", "x"); },
       "a name in js holds a byte below 0x20"},
      {"a byte 0x01 in a folder's name",
       [](const fs::path& at) { fs::create_directories(at / "x\x01y"); },
       "a name in . holds a byte below 0x20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    small_plugin();
    // Planting comes after small_plugin(), since several cases need js to exist already.
    c.plant(root());
    const auto reading = read();
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error(), c.error);
  }
}

// The limits refuse a folder from the sizes and the count alone, before any content is read:
// a sparse terabyte is refused at once.
TEST_F(TreeListing, ALargerFolderThanAnInstallationCouldMakeMatchesNoListing) {
  file("a", "12345");
  file("b/c", "678");
  // Both limits are inclusive: 5 + 3 bytes make 8, and a, b and b/c make 3 entries, as folders
  // count too. One less of either is refused.
  EXPECT_TRUE(read({.bytes = 8, .entries = 3}));
  EXPECT_EQ(read({.bytes = 7, .entries = 3}).error(), "more than 7 bytes in all");
  EXPECT_EQ(read({.bytes = 8, .entries = 2}).error(), "more than 2 entries");

  const Descriptor huge(::open((root() / "b/huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // ftruncate sets the size to 2^40 bytes without writing data. The off_t operand matters, as
  // shifting a 32-bit int by 40 would be undefined.
  ASSERT_EQ(::ftruncate(huge.get(), off_t{1} << 40), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read().error(), "more than 536870912 bytes in all");
  // Hashing a tebibyte would take far longer than five seconds, so a reading that touched the
  // content would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Past a few MiB two threads share the files out; the listing is the same as one thread's.
TEST_F(TreeListing, ManyBytesReadOnTwoThreadsListTheSame) {
  std::string expected = "D d\n";
  std::vector<std::string> names;
  // Numbers 100 to 139 all have three digits, so the order of creation is also the byte order the
  // listing must have.
  for (int i = 0; i < 40; ++i) names.push_back("d/f" + std::to_string(100 + i));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Forty files of 200,000 to 200,039 bytes come to 8,000,780. Each has its own size, so a
    // result credited to the wrong file would show even where the letter repeats after 26.
    const std::string content(200'000 + i, static_cast<char>('a' + i % 26));
    file(names[i], content);
    expected += line(content, names[i]);
  }
  EXPECT_EQ(listing(), expected);
}

TEST(ParseListing, ReadsBackWhatFormatWrites) {
  // Entries stand in byte order, each after its folder, as parse_listing demands. The space in
  // "a/b c" needs no escaping because the path comes last on its line.
  const std::vector<TreeEntry> entries = {
      {.path = "Z", .folder = false, .size = 0, .sha256 = std::string(64, '0')},
      {.path = "a", .folder = true},
      {.path = "a/b c",
       .folder = false,
       .size = 18446744073709551615u,
       .sha256 = std::string(64, 'f')},
      {.path = "a/d", .folder = true},
      {.path = "\xC3\xA9", .folder = false, .size = 0, .sha256 = std::string(64, '9')},
  };
  // The sizes add up to exactly 2^64 - 1 and the entries to 5, so both limits are just met.
  const auto parsed = parse_listing(format_listing(entries), {.bytes = ~0ull, .entries = 5});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, entries);
  EXPECT_EQ(parse_listing("").value(), std::vector<TreeEntry>{});
}

TEST(ParseListing, RefusesAnyOtherText) {
  const std::string sha(64, 'a');
  // A size has one spelling: "01" is refused for its leading zero, and 18446744073709551616 is one
  // more than 64 bits hold. In the "a" and "a/b" case the parent is listed, but as a file, which
  // does not count as a folder.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"D a", "line 1: no line feed at its end"},
      {"D a\r\n", "line 1: not a path below the folder"},
      {"d a\n", "line 1: neither \"D \" nor \"F \" at its start"},
      {"D a/\n", "line 1: not a path below the folder"},
      {"D /a\n", "line 1: not a path below the folder"},
      {"D .\n", "line 1: not a path below the folder"},
      {"D a\nD a/..\n", "line 2: not a path below the folder"},
      {"D a\nD a//b\n", "line 2: not a path below the folder"},
      {"F 01 " + sha + " a\n", "line 1: no size"},
      {"F -1 " + sha + " a\n", "line 1: no size"},
      {"F 18446744073709551616 " + sha + " a\n", "line 1: no size"},
      {"F 1 " + std::string(64, 'A') + " a\n", "line 1: no SHA-256 in lower-case hexadecimal"},
      {"F 1 " + sha + "a a\n", "line 1: no SHA-256 in lower-case hexadecimal"},
      {"F 1 " + sha + " \n", "line 1: not a path below the folder"},
      {"D b\nD a\n", "line 2: not after the line before in byte order"},
      {"D a\nD a\n", "line 2: not after the line before in byte order"},
      {"D a/b\n", "line 1: its folder is not listed"},
      {"F 1 " + sha + " a\nF 1 " + sha + " a/b\n", "line 2: its folder is not listed"},
      {"F 1 " + sha + " WorkflowIntegration.node\n", "line 1: the host's module"},
      {"D a\tb\n", "line 1: not a path below the folder"},
      {"D a\nD b\nD c\nD d\n", "line 4: more than 3 entries"},
      {"F 6 " + sha + " a\nF 5 " + sha + " b\n", "line 2: more than 10 bytes in all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_listing(c.text, {.bytes = 10, .entries = 3});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace vexmo
