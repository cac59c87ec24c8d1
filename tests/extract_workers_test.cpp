// Extraction on several workers and with either inflater gives what one worker with zlib gives:
// the same tree, and on failure the same message, that of the first failing entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/install.h"
#include "install/stored_names.h"
#include "support/deflate_writer.h"
#include "support/failing_allocations.h"
#include "support/test_root.h"
#include "support/zip_builder.h"

namespace vexmo {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;
using Method = ZipEntry::Method;

struct Config {
  std::string label;
  Unpacking unpacking;
};

// One worker with zlib, as extraction ran before; then four workers, on batches of any size,
// with each inflater this build holds.
std::vector<Config> configs() {
  const auto make = [](unsigned workers, Inflater inflater) {
    Unpacking unpacking;
    unpacking.workers = workers;
    unpacking.inflater = inflater;
    unpacking.parallel_from_bytes = 0;
    unpacking.parallel_from_files = 2;
    return unpacking;
  };
  std::vector<Config> all = {{"1 worker, zlib", make(1, Inflater::Zlib)},
                             {"4 workers, zlib", make(4, Inflater::Zlib)}};
  if (isal_built_in()) {
    all.push_back({"1 worker, ISA-L", make(1, Inflater::Isal)});
    all.push_back({"4 workers, ISA-L", make(4, Inflater::Isal)});
  }
  return all;
}

// Text that deflates about as well as source code does, the same for the same seed.
std::string text(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"const ", "return ", "function ", "plugin ",  "(x) ",
                                       "{ ",     "} ",      ";\n",       "resolve ", "42 "};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    out += kWords[(seed >> 16) % 10];
  }
  out.resize(size);
  return out;
}

// Every path below `dir` with its kind and content.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(dir)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    tree[fs::relative(entry.path(), dir).string()] = entry.is_symlink() ? "link"
                                                     : entry.is_directory()
                                                         ? "folder"
                                                         : "file " + test::read_file(entry.path());
  }
  return tree;
}

// The tree an archive of these entries unpacks to, folders along the way included.
std::map<std::string, std::string> expected_tree(const std::vector<ZipEntry>& entries) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : entries) {
    const bool folder = entry.name.ends_with('/');
    fs::path path = fs::path(entry.name).lexically_normal();
    if (folder) path = path.parent_path();
    tree[path.string()] = folder ? "folder" : "file " + entry.content;
    for (fs::path up = path.parent_path(); !up.empty(); up = up.parent_path()) {
      tree[up.string()] = "folder";
    }
  }
  return tree;
}

class ExtractWorkersTest : public ::testing::Test {
 protected:
  std::string extract(const std::string& archive, const Unpacking& unpacking) {
    const auto prepared = prepare_staging(root_.settings);
    if (!prepared) return prepared.error().message();
    test::write_file(payload_path(root_.settings), archive);
    const Descriptor payload(::open(payload_path(root_.settings).c_str(), O_RDONLY | O_CLOEXEC));
    const auto extracted = extract_payload(*prepared, payload, unpacking);
    return extracted ? "succeeded" : extracted.error().message();
  }
  fs::path unpacked() { return unpacked_dir(root_.settings); }
  [[nodiscard]] const fs::path& dir() const { return root_.dir(); }

 private:
  test::TestRoot root_;
};

std::vector<ZipEntry> many_small_files() {
  std::vector<ZipEntry> entries;
  for (std::uint32_t i = 0; i < 600; ++i) {
    entries.emplace_back("folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".js",
                         text(i * 7 % 3000, i), i % 5 == 0 ? Method::Stored : Method::Deflate);
  }
  return entries;
}

std::vector<ZipEntry> a_few_large_files() {
  return {{"big/one.bin", text(3 << 20, 1)},
          {"big/two.bin", text(2 << 20, 2)},
          {"stored.bin", text(1 << 20, 3), Method::Stored},
          {"big/three.bin", text((3 << 20) + 17, 4)}};
}

std::vector<ZipEntry> empty_files_and_folders() {
  return {{"empty/", ""},
          {"a/b/c/", ""},
          {"a/empty.js", ""},
          {"a/stored-empty", "", Method::Stored},
          {"a/b/c/d.js", text(5, 5)},
          {"x/", ""},
          {"x/y.js", ""},
          {"last", text(100, 6), Method::Stored}};
}

std::vector<ZipEntry> deep_folders() {
  std::vector<ZipEntry> entries;
  std::string path;
  for (std::uint32_t depth = 0; depth < 60; ++depth) {
    path += "d" + std::to_string(depth) + "/";
    if (depth % 6 == 0) entries.emplace_back(path, "");
    entries.emplace_back(path + "f.js", text(depth * 301, depth));
  }
  return entries;
}

TEST_F(ExtractWorkersTest, EveryWorkerCountAndInflaterWritesTheSameTree) {
  const struct {
    std::string label;
    std::vector<ZipEntry> entries;
  } archives[] = {{"many small files", many_small_files()},
                  {"a few large files", a_few_large_files()},
                  {"empty files and folders", empty_files_and_folders()},
                  {"deep folders", deep_folders()}};
  for (const auto& archive : archives) {
    SCOPED_TRACE(archive.label);
    const std::string bytes = test::build_zip(archive.entries);
    const auto expected = expected_tree(archive.entries);
    for (const auto& config : configs()) {
      SCOPED_TRACE(config.label);
      EXPECT_EQ(extract(bytes, config.unpacking), "succeeded");
      EXPECT_EQ(tree_of(unpacked()), expected);
    }
  }
}

// Twelve files, the fault at the first, a middle or the last. The faulty file is the large one,
// and the file after it is broken too, in a way found at once: with several workers that fault
// is found first, and it is never the one reported.
TEST_F(ExtractWorkersTest, AFaultGivesTheSameMessageForEveryWorkerCount) {
  constexpr std::size_t kFiles = 12;
  constexpr std::size_t kFileBytes = 150'000;
  constexpr std::size_t kLargeFileBytes = 2'000'000;
  const auto archive_of = [&](Method method, std::size_t large) {
    std::vector<ZipEntry> entries;
    for (std::uint32_t i = 0; i < kFiles; ++i) {
      entries.emplace_back("f" + std::to_string(i) + ".js",
                           text(i == large ? kLargeFileBytes : kFileBytes, i), method);
    }
    return entries;
  };
  const auto invalid_block = [](std::string& archive, std::size_t at) {
    test::patch_data_bits(archive, at, 0, 0x06);  // block type 3, which deflate does not have
  };
  const auto declaring = [](std::uint64_t size) {
    return [size](std::string& archive, std::size_t at) {
      test::patch_declared_size(archive, at, size);
    };
  };
  const struct {
    std::string label;
    Method method;
    std::function<void(std::string&, std::size_t)> fault;
    std::string outcome;
  } faults[] = {
      {"bad CRC, deflated", Method::Deflate,
       [](std::string& a, std::size_t at) { test::patch_crc(a, at, 0x12345678); },
       "unpack failed: CRC error"},
      {"bad CRC, stored", Method::Stored,
       [](std::string& a, std::size_t at) { test::patch_crc(a, at, 0x12345678); },
       "unpack failed: CRC error"},
      {"stored, declaring a byte more", Method::Stored, declaring(kLargeFileBytes + 1),
       "unpack failed: Zip archive inconsistent"},
      {"stored, declaring a byte less", Method::Stored, declaring(kLargeFileBytes - 1),
       "unpack failed: Zip archive inconsistent"},
      // libzip takes a deflated entry's size from what it inflated; so does ISA-L's reader.
      {"deflated, declaring a byte more", Method::Deflate, declaring(kLargeFileBytes + 1),
       "succeeded"},
      {"deflated, declaring a byte less", Method::Deflate, declaring(kLargeFileBytes - 1),
       "succeeded"},
      {"compressed data cut short", Method::Deflate,
       [](std::string& a, std::size_t at) { test::patch_compressed_size(a, at, 1000); },
       "unpack failed: CRC error"},
      {"invalid block", Method::Deflate, invalid_block, "unpack failed: Zlib error: data error"},
  };
  for (const auto& fault : faults) {
    for (const std::size_t at : {std::size_t{0}, kFiles / 2, kFiles - 1}) {
      SCOPED_TRACE(fault.label + " at entry " + std::to_string(at));
      const std::vector<ZipEntry> entries = archive_of(fault.method, at);
      std::string archive = test::build_zip(entries);
      fault.fault(archive, at);
      const bool fails = fault.outcome != "succeeded";
      if (fails && at + 1 < kFiles) {
        if (fault.method == Method::Deflate) {
          invalid_block(archive, at + 1);
        } else {
          test::patch_crc(archive, at + 1, 0x9abcdef0);
        }
      }
      for (const auto& config : configs()) {
        SCOPED_TRACE(config.label);
        EXPECT_EQ(extract(archive, config.unpacking), fault.outcome);
        for (std::size_t before = 0; before < (fails ? at : kFiles); ++before) {
          EXPECT_EQ(test::read_file(unpacked() / entries[before].name), entries[before].content);
        }
      }
    }
  }
}

// Code lengths for 257 literal/length symbols or more, all 0 but the ones given.
std::vector<unsigned> literal_lengths(
    std::initializer_list<std::pair<int, unsigned>> symbol_lengths) {
  std::vector<unsigned> lengths(257);
  for (const auto& [symbol, length] : symbol_lengths)
    lengths[static_cast<std::size_t>(symbol)] = length;
  return lengths;
}

// One final dynamic block holding `content` as literals. Each code length is written as its own
// code-length symbol (0, 1 or 2), coded with `length_code_lengths` (for those three symbols).
std::string dynamic_block(std::array<unsigned, 3> length_code_lengths,
                          const std::vector<unsigned>& literals,
                          const std::vector<unsigned>& distances, std::string_view content) {
  static constexpr int kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::vector<unsigned> length_lengths(19);
  for (std::size_t symbol = 0; symbol < 3; ++symbol) {
    length_lengths[symbol] = length_code_lengths[symbol];
  }
  const auto length_codes = test::canonical_codes(length_lengths);
  const auto literal_codes = test::canonical_codes(literals);
  test::DeflateWriter out;
  out.bits(1, 1);  // the final block
  out.bits(2, 2);  // dynamic codes
  out.bits(static_cast<std::uint32_t>(literals.size() - 257), 5);
  out.bits(static_cast<std::uint32_t>(distances.size() - 1), 5);
  out.bits(18 - 4, 4);  // code lengths given for the first 18 in order: 1 is the 18th
  for (int i = 0; i < 18; ++i) out.bits(static_cast<std::uint32_t>(length_lengths[kOrder[i]]), 3);
  for (const auto& lengths : {literals, distances}) {
    for (const unsigned length : lengths) out.code(length_codes[length], length_lengths[length]);
  }
  for (const char c : content) {
    const auto symbol = static_cast<unsigned char>(c);
    out.code(literal_codes[symbol], literals[symbol]);
  }
  out.code(literal_codes[256], literals[256]);
  return out.bytes();
}

// An archive of one deflated entry whose compressed data is `stream`, with the size and CRC-32
// of `content`.
std::string archive_of_stream(const std::string& stream, std::string_view content) {
  std::string archive = test::build_zip({{"a.js", stream, Method::Stored}});
  test::patch_method(archive, 0, 8);
  test::patch_crc(archive, 0, crc32_of(content));
  test::patch_declared_size(archive, 0, content.size());
  return archive;
}

// zlib refuses a dynamic block whose code sets leave codes unused, but for a single one-bit code
// (or no distance code at all); ISA-L inflates such a block as long as no unused code comes.
// Which archives unpack does not depend on the inflater.
TEST_F(ExtractWorkersTest, EveryInflaterTakesTheStreamsZlibTakes) {
  const std::array<unsigned, 3> complete = {1, 2, 2};  // for code lengths 0, 1 and 2
  const std::vector<unsigned> a_and_end = literal_lengths({{'a', 1}, {256, 1}});
  const std::string refused = "unpack failed: Zlib error: data error";
  const struct {
    std::string label;
    std::string stream;
    std::string content;
    std::string outcome;
  } cases[] = {
      {"complete codes", dynamic_block(complete, a_and_end, {1, 1}, "a"), "a", "succeeded"},
      {"one distance code of one bit", dynamic_block(complete, a_and_end, {1}, "a"), "a",
       "succeeded"},
      {"no distance code", dynamic_block(complete, a_and_end, {0}, "a"), "a", "succeeded"},
      {"only the end of block, in one bit",
       dynamic_block(complete, literal_lengths({{256, 1}}), {1}, ""), "", "succeeded"},
      {"an incomplete literal/length set",
       dynamic_block(complete, literal_lengths({{'a', 2}, {'b', 2}, {256, 2}}), {1}, "ab"), "ab",
       refused},
      {"an incomplete distance set", dynamic_block(complete, a_and_end, {2, 2}, "a"), "a", refused},
      {"an incomplete code length set", dynamic_block({2, 2, 2}, a_and_end, {1}, "a"), "a",
       refused},
      {"two one-bit distance codes and a two-bit one, too many",
       dynamic_block(complete, a_and_end, {1, 1, 2}, "a"), "a", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = archive_of_stream(c.stream, c.content);
    for (const auto& config : configs()) {
      SCOPED_TRACE(config.label);
      EXPECT_EQ(extract(archive, config.unpacking), c.outcome);
      if (c.outcome == "succeeded") {
        EXPECT_EQ(test::read_file(unpacked() / "a.js"), c.content);
      }
    }
  }
}

// One entry declares a mebibyte and holds nearly the ceiling, so the bytes written pass the
// ceiling there. (At the first entry they cannot: a single entry is cut at the ceiling.)
TEST_F(ExtractWorkersTest, WrittenBytesPassTheCeilingAtTheSameEntryForEveryWorkerCount) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::size_t kFiles = 8;
  for (const std::size_t at : {kFiles / 2, kFiles - 1}) {
    SCOPED_TRACE("at entry " + std::to_string(at));
    test::ZeroEntries zeros;
    for (std::size_t i = 0; i < kFiles; ++i) {
      zeros.emplace_back("z" + std::to_string(i), i == at ? kExpansionCeiling - kMiB : kMiB);
    }
    std::string archive = test::zip_of_zeros(dir() / "zeros.zip", zeros);
    ASSERT_FALSE(archive.empty());
    test::patch_declared_size(archive, at, kMiB);
    const std::vector<Config> all = configs();
    for (const auto& config : {all.front(), all.back()}) {
      SCOPED_TRACE(config.label);
      EXPECT_EQ(extract(archive, config.unpacking),
                "unpack failed: archive expands past the 536870912 byte ceiling");
      for (std::size_t before = 0; before < at; ++before) {
        EXPECT_EQ(fs::file_size(unpacked() / zeros[before].first), kMiB);
      }
      // What later files wrote meanwhile is undone: the files never hold more than the ceiling.
      for (std::size_t after = at + 1; after < kFiles; ++after) {
        const fs::path file = unpacked() / zeros[after].first;
        EXPECT_TRUE(!fs::exists(file) || fs::file_size(file) == 0) << zeros[after].first;
      }
    }
  }
}

// Earlier files are written while later entries are still placed. The fifth 1 MiB file would take
// the batch past what is left of the ceiling after "A", which declared a byte and held all but
// 4 MiB of it ("a" meets "A" where letter case folds, so "A" was written out first, alone).
TEST_F(ExtractWorkersTest, ABatchWrittenWhilePlacedKeepsToTheCeilingLeft) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const test::ZeroEntries zeros = {{"A", kExpansionCeiling - 4 * kMiB},
                                   {"a", kMiB},
                                   {"b", kMiB},
                                   {"c", kMiB},
                                   {"d", kMiB},
                                   {"e", kMiB}};
  std::string archive = test::zip_of_zeros(dir() / "zeros.zip", zeros);
  ASSERT_FALSE(archive.empty());
  test::patch_declared_size(archive, 0, 1);
  const std::vector<Config> all = configs();
  for (const auto& config : {all.front(), all.back()}) {
    SCOPED_TRACE(config.label);
    EXPECT_EQ(extract(archive, config.unpacking),
              "unpack failed: archive expands past the 536870912 byte ceiling");
    for (std::size_t i = 0; i + 1 < zeros.size(); ++i) {
      EXPECT_EQ(fs::file_size(unpacked() / zeros[i].first), zeros[i].second) << zeros[i].first;
    }
    EXPECT_EQ(fs::file_size(unpacked() / "e"), 0U);
  }
}

// Entries are placed while the files before them are written. A file that cannot be written
// comes before a later entry that cannot be placed; without it, that entry's failure comes,
// after every file before it was written.
TEST_F(ExtractWorkersTest, AFileThatFailsComesBeforeALaterEntryThatCannotBePlaced) {
  constexpr std::size_t kFiles = 40;
  constexpr std::size_t kDamaged = 1;
  const struct {
    std::string label;
    std::string last_name;
    std::function<void(std::string&)> patch;  // of the last entry
    std::string outcome;
  } cases[] = {
      {"an unsafe path", "../evil.js", nullptr,
       "unpack failed: entry ../evil.js has an unsafe path"},
      {"a path traversal", "a/../b.js", nullptr, "unpack failed: path traversal in a/../b.js"},
      {"encrypted", "last.js", [](std::string& a) { test::patch_flag_bits(a, kFiles, 0x1); },
       "unpack failed: Encryption method not supported"},
      {"declaring the ceiling", "last.js",
       [](std::string& a) { test::patch_declared_size(a, kFiles, kExpansionCeiling); },
       "unpack failed: archive expands past the 536870912 byte ceiling"},
      {"a file in the way of its folder", "f3.js/x", nullptr, "unpack failed: Not a directory"},
  };
  for (const auto& c : cases) {
    std::vector<ZipEntry> entries;
    for (std::uint32_t i = 0; i < kFiles; ++i) {
      entries.emplace_back("f" + std::to_string(i) + ".js", text(100'000, i));
    }
    entries.emplace_back(c.last_name, "x");
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(c.label + (damaged ? ", after a bad CRC" : ""));
      std::string archive = test::build_zip(entries);
      if (c.patch) c.patch(archive);
      if (damaged) test::patch_crc(archive, kDamaged, 0x12345678);
      for (const auto& config : configs()) {
        SCOPED_TRACE(config.label);
        EXPECT_EQ(extract(archive, config.unpacking),
                  damaged ? "unpack failed: CRC error" : c.outcome);
        for (std::size_t before = 0; before < (damaged ? kDamaged : kFiles); ++before) {
          EXPECT_EQ(test::read_file(unpacked() / entries[before].name), entries[before].content);
        }
      }
    }
  }
}

// Names that meet on disk keep the order of one by one: a later file of the same name replaces
// the earlier, and a file in the way of a folder fails as it would.
TEST_F(ExtractWorkersTest, NamesThatMeetOnDiskKeepTheirOrder) {
  // Padding before and after, so that the files make a batch for several workers. The archive
  // builder takes no name twice; a name given twice is patched in.
  const auto with_padding = [](std::vector<ZipEntry> entries, std::string_view second_name = "") {
    const std::size_t padding = 10;
    for (std::uint32_t i = 0; i < padding; ++i) {
      entries.insert(entries.begin(), ZipEntry("pad/" + std::to_string(i), text(1000, i)));
      entries.emplace_back("pad2/" + std::to_string(i), text(1000, i));
    }
    std::string archive = test::build_zip(entries);
    if (!second_name.empty()) test::patch_name(archive, padding + 2, second_name);
    return archive;
  };
  const std::string u_umlaut = "\xC3\xBC";
  const struct {
    std::string label;
    std::string archive;
    std::string outcome;
  } cases[] = {
      {"the same name twice",
       with_padding({{"a.js", "one"}, {"b.js", "b"}, {"a.jx", "two"}}, "a.js"), "succeeded"},
      {"the same name through ./",
       with_padding({{"a/b.js", "one"}, {"x", "x"}, {"a/./b.js", "two"}}), "succeeded"},
      {"names that differ in case",
       with_padding({{"A.js", "upper"}, {"x", "x"}, {"a.js", "lower"}}), "succeeded"},
      {"names beyond ASCII",
       with_padding({{u_umlaut + ".js", "one"}, {"x", "x"}, {u_umlaut + ".jx", "two"}},
                    u_umlaut + ".js"),
       "succeeded"},
      {"a file in the way of a folder", with_padding({{"a", "file"}, {"x", "x"}, {"a/b.js", "x"}}),
       "unpack failed: Not a directory"},
      {"a folder in the way of a file", with_padding({{"a/", ""}, {"x", "x"}, {"a", "file"}}),
       "unpack failed: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, std::string> first_tree;
    for (const auto& config : configs()) {
      SCOPED_TRACE(config.label);
      EXPECT_EQ(extract(c.archive, config.unpacking), c.outcome);
      const auto tree = tree_of(unpacked());
      if (first_tree.empty()) first_tree = tree;
      if (c.outcome == "succeeded") {
        EXPECT_EQ(tree, first_tree);
        continue;
      }
      // After a failure, files after the failing entry may or may not have been written by
      // other workers; what one worker wrote before it must be there all the same.
      for (const auto& [path, content] : first_tree) {
        SCOPED_TRACE(path);
        const auto found = tree.find(path);
        ASSERT_NE(found, tree.end());
        EXPECT_EQ(found->second, content);
      }
    }
  }
}

// An exception on a worker (here every allocation on the further workers fails, from the first,
// which opens the archive again) fails extraction with its words; it never ends the program.
TEST_F(ExtractWorkersTest, AnExceptionOnAWorkerFailsExtraction) {
  const std::string archive = test::build_zip(many_small_files());
  for (const Config& config : configs()) {
    if (config.unpacking.workers == 1) continue;
    SCOPED_TRACE(config.label);
    for (const auto& [thrown, words] :
         {std::pair{test::Thrown::BadAlloc, "std::bad_alloc"},
          std::pair{test::Thrown::RuntimeError, "the volume went away"}}) {
      const test::AllocationsFail failing(1, thrown, true);
      EXPECT_EQ(extract(archive, config.unpacking), std::string("unpack failed: ") + words);
    }
  }
}

}  // namespace
}  // namespace vexmo
