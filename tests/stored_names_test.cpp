// The names as the central directory stores them, read beside the ZIP reader: what the reader
// hides is refused, and what the common archivers write still unpacks.
#include "install/stored_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "install/install.h"
#include "support/test_root.h"
#include "support/zip_builder.h"

namespace vexmo {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;
using Method = ZipEntry::Method;

constexpr std::string_view kInconsistent = "unpack failed: Zip archive inconsistent";

class StoredNamesTest : public ::testing::Test {
 protected:
  std::string extract(const std::string& archive) {
    const auto staging = prepare_staging(root_.settings);
    if (!staging) return "staging failed";
    test::write_file(payload_path(root_.settings), archive);
    const Descriptor payload(::open(payload_path(root_.settings).c_str(), O_RDONLY | O_CLOEXEC));
    const auto result = extract_payload(*staging, payload);
    return result ? std::string("succeeded") : result.error().message();
  }
  fs::path unpacked() { return unpacked_dir(root_.settings); }
  // Whether extraction wrote nothing, not even the unpacked folder's content.
  bool nothing_unpacked() { return !fs::exists(unpacked()) || fs::is_empty(unpacked()); }
  [[nodiscard]] const fs::path& dir() const { return root_.dir(); }

 private:
  test::TestRoot root_;
};

std::string with_comment(std::string archive, std::string_view comment) {
  test::set_archive_comment(archive, comment);
  return archive;
}

// Two central directories for the same two entries, each with its end record, which give the
// second entry the names `first_name` and `second_name`.
std::string two_directories(std::string_view first_name, std::string_view second_name) {
  std::string first = test::build_zip({{"first.js", "first"}, {"a/.?b", "x"}});
  std::string second = first;
  test::patch_name(first, 1, first_name);
  test::patch_name(second, 1, second_name);
  test::append_central_directory(first, second);
  return first;
}

std::string with_entry_comment(std::string archive, std::string_view comment) {
  test::add_entry_comment(archive, 0, comment);
  return archive;
}

std::string with_extra_field(const std::vector<ZipEntry>& entries, std::uint16_t id,
                             const std::string& data) {
  std::string archive = test::build_zip(entries);
  test::add_central_extra_field(archive, entries.size() - 1, id, data);
  return archive;
}

// An end record that a reader may take, and what each reader then reads, must be one and the
// same; an entry's name must be the one stored.
TEST_F(StoredNamesTest, RefusesWhatTheReaderWouldReadOtherwise) {
  const std::string plain = test::build_zip({{"first.js", "first"}, {"a/.?b", "x"}});
  const std::string nul("a/.\0b", 5);
  const std::string end_record = plain.substr(plain.size() - 22);
  const std::string end_signature("PK\x05\x06", 4);
  const struct {
    std::string label;
    std::string archive;
    std::string outcome;
  } cases[] = {
      {"a second end record for the same directory", plain + end_record,
       std::string(kInconsistent)},
      {"a NUL hidden behind the first end record", two_directories(nul, "a/. b"),
       std::string(kInconsistent)},
      {"a NUL behind the last end record", two_directories("a/. b", nul),
       std::string(kInconsistent)},
      {"an empty archive's end record in the comment",
       with_comment(plain, end_signature + std::string(18, '\0')), std::string(kInconsistent)},
      {"an end record in the comment that leads nowhere",
       with_comment(plain, end_signature + std::string(18, '\xff')), "succeeded"},
      {"a comment", with_comment(plain, "vendor build 7"), "succeeded"},
      {"an entry's comment", with_entry_comment(plain, "the entry point"), "succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extract(c.archive), c.outcome);
    if (c.outcome != "succeeded") {
      EXPECT_TRUE(nothing_unpacked());
    }
  }
}

// The reader names an entry by its Info-ZIP Unicode Path field when the field carries the
// CRC-32 of the stored name, as Windows tools write it for a name in code page 437 or one that
// code page cannot hold, and ignores a stale field. That name is judged and written. Other
// readers may take the other name, or a stale field's, so each name the entry carries must keep
// to the path rules too.
TEST_F(StoredNamesTest, AUnicodePathFieldNamesTheEntryWhenTheReaderTakesIt) {
  const std::string cafe_cp437 = "caf\x82.js";
  const std::string cafe = "caf\xC3\xA9.js";
  const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC.js";
  const auto field = [](const std::string& stored, std::uint16_t id, const std::string& data) {
    return with_extra_field({{stored, "content", Method::Deflate, std::nullopt, true}}, id, data);
  };
  // The reader takes the field's CRC-32 of the stored name with its NUL read as a space.
  std::string stored_nul_renamed = field("a_b", 0x7075, test::unicode_path_field("a b", "ab"));
  test::patch_name(stored_nul_renamed, 0, std::string("a\0b", 3));
  const struct {
    std::string label;
    std::string archive;
    std::string outcome;
    std::string written;  // the file written, when it succeeds
  } cases[] = {
      {"a code page 437 name and its Unicode name",
       field(cafe_cp437, 0x7075, test::unicode_path_field(cafe_cp437, cafe)), "succeeded", cafe},
      {"a name code page 437 cannot hold",
       field("??.js", 0x7075, test::unicode_path_field("??.js", nihon)), "succeeded", nihon},
      {"a stale field, for another stored name",
       field(cafe_cp437, 0x7075, test::unicode_path_field("cafe.js", nihon)), "succeeded", cafe},
      {"a field of another version",
       field("x", 0x7075, "\x02" + test::unicode_path_field("x", "y").substr(1)), "succeeded",
       "x"},
      {"a field too short to name anything", field("x", 0x7075, "\x01"), "succeeded", "x"},
      {"a field with the stored name", field("x", 0x7075, test::unicode_path_field("x", "x")),
       "succeeded", "x"},
      {"a field naming ../x as x", field("../x", 0x7075, test::unicode_path_field("../x", "x")),
       "unpack failed: entry ../x has an unsafe path", ""},
      {"a field naming a/../x as x",
       field("a/../x", 0x7075, test::unicode_path_field("a/../x", "x")),
       "unpack failed: entry a/../x has an unsafe path", ""},
      {"a field naming /x as x", field("/x", 0x7075, test::unicode_path_field("/x", "x")),
       "unpack failed: entry /x has an unsafe path", ""},
      {"a stale field naming x as ../x",
       field("x", 0x7075, test::unicode_path_field("cafe.js", "../x")),
       "unpack failed: entry ../x has an unsafe path", ""},
      {"a field naming x as ../x", field("x", 0x7075, test::unicode_path_field("x", "../x")),
       "unpack failed: entry ../x has an unsafe path", ""},
      {"a field naming x as a/../x", field("x", 0x7075, test::unicode_path_field("x", "a/../x")),
       "unpack failed: path traversal in a/../x", ""},
      {"a field whose name holds a NUL, which the reader does not take",
       field("x", 0x7075, test::unicode_path_field("x", std::string("y\0/../z", 7))),
       "unpack failed: entry x has an unsafe path", ""},
      {"a stored NUL behind a field's name", stored_nul_renamed,
       "unpack failed: entry ab has an unsafe path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extract(c.archive), c.outcome);
    if (c.outcome == "succeeded") {
      EXPECT_EQ(test::read_file(unpacked() / c.written), "content");
    } else {
      EXPECT_TRUE(nothing_unpacked());
    }
  }
}

// The reader counts a directory of more than 65,535 entries without ZIP64 records by the
// 16-bit count modulo 65,536, and of two end records takes the one whose entries reach further.
// Here that is one the stored-name reader does not count as whole, so the two read different
// directories: only comparing them, their counts and then entry by entry, shows it before
// anything is written.
TEST_F(StoredNamesTest, ComparesEachEntryWithTheReaders) {
  const std::string two = test::build_zip({{"x", "x", Method::Stored}, {"y", "y", Method::Stored}});
  const std::string one = test::build_zip({{"x", "x", Method::Stored}});
  const auto number = [](std::string_view bytes, std::size_t at, int width) {
    std::size_t value = 0;
    for (int i = width; i-- > 0;) {
      value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
  };
  std::string end = two.substr(two.size() - 22);
  const std::size_t data_size = number(end, 16, 4);  // where the directory starts
  const std::string data = two.substr(0, data_size);
  const std::size_t header_x_size = 46 + number(two, data_size + 28, 2) +
                                    number(two, data_size + 30, 2) + number(two, data_size + 32, 2);
  const std::string header_x = two.substr(data_size, header_x_size);
  const std::string header_y =
      two.substr(data_size + header_x_size, two.size() - 22 - data_size - header_x_size);

  // Then x 65,536 times: 65,537 entries, counted as 1. With y first the entries differ from
  // the first on; with x first, the counts do.
  for (const std::string& first : {header_y, header_x}) {
    SCOPED_TRACE(first == header_y ? "y first" : "x first");
    std::string archive = data + first;
    for (int i = 0; i < 65'536; ++i) archive += header_x;
    const std::size_t directory_size = archive.size() - data_size;
    for (std::size_t i = 0; i < 4; ++i) end[12 + i] = static_cast<char>(directory_size >> (8 * i));
    end[8] = end[10] = 1;
    archive += end;
    test::append_central_directory(archive, one);

    EXPECT_EQ(extract(archive), kInconsistent);
    EXPECT_TRUE(nothing_unpacked());
  }
}

// Two whole directories that the readers count alike: a ZIP64 one, which the stored-name reader
// takes, and one whose count the reader takes modulo 65,536, which the reader takes as its
// entries reach further. Both begin with an entry named x, but of other data: only the CRC-32
// tells them apart.
TEST_F(StoredNamesTest, ComparesEachEntrysCrcWithTheReaders) {
  std::string two = test::build_zip({{"x", "x", Method::Stored}, {"z", "z", Method::Stored}});
  test::patch_name(two, 1, "x");
  const auto number = [](std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width; i-- > 0;) {
      value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
  };
  const auto le = [](int width, std::uint64_t value) {
    std::string bytes;
    for (int i = 0; i < width; ++i, value >>= 8) bytes += static_cast<char>(value & 0xff);
    return bytes;
  };
  const std::size_t data_size = number(two, two.size() - 22 + 16, 4);
  const std::size_t first_size = 46 + number(two, data_size + 28, 2) +
                                 number(two, data_size + 30, 2) + number(two, data_size + 32, 2);
  const std::string first_x = two.substr(data_size, first_size);  // the data x
  const std::string second_x =
      two.substr(data_size + first_size, two.size() - 22 - data_size - first_size);  // data z

  // The first x, the second, the first 65,535 times, the second: the ZIP64 directory holds all
  // but the last; the other all but the first.
  constexpr std::uint64_t kCount = 65'537;
  std::string archive = two.substr(0, data_size) + first_x + second_x;
  for (int i = 0; i < 65'535; ++i) archive += first_x;
  const std::uint64_t zip64_size = archive.size() - data_size;
  archive += second_x;
  const std::uint64_t other_offset = data_size + first_size;
  const std::uint64_t other_size = archive.size() - other_offset;
  const std::string end_signature = le(4, 0x06054b50);
  archive += end_signature + le(4, 0) + le(2, 1) + le(2, 1) + le(4, other_size) +
             le(4, other_offset) + le(2, 0);
  const std::uint64_t zip64_end = archive.size();
  archive += le(4, 0x06064b50) + le(8, 44) + le(2, 45) + le(2, 45) + le(4, 0) + le(4, 0) +
             le(8, kCount) + le(8, kCount) + le(8, zip64_size) + le(8, data_size);
  archive += le(4, 0x07064b50) + le(4, 0) + le(8, zip64_end) + le(4, 1);
  archive += end_signature + le(4, 0) + le(2, 0xffff) + le(2, 0xffff) + le(4, 0xffffffff) +
             le(4, 0xffffffff) + le(2, 0);

  EXPECT_EQ(extract(archive), kInconsistent);
  EXPECT_TRUE(nothing_unpacked());
}

// Each command makes `archive` from the folder com.vexmo.resolve.
struct Maker {
  std::string label;
  std::string command;
  std::string archive = "out.zip";
};

// Python's zipfile, writing python-{shape}.zip in its own shapes (a comment, entries forced to
// ZIP64, an unseekable output with data descriptors) and those of Go and 7-Zip, whose writers
// are not installed here: data descriptors with an extended time stamp field, and NTFS times on
// entries made on FAT.
constexpr std::string_view kPythonMaker = R"(
import io, os, zipfile
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
for shape in ('plain', 'comment', 'zip64', 'unseekable', 'go', '7-zip'):
    raw = open('python-' + shape + '.zip', 'wb')
    out = Unseekable(raw) if shape in ('unseekable', 'go') else raw
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        if shape == 'comment': z.comment = b'vendor build 7'
        for folder, _, files in sorted(os.walk('com.vexmo.resolve')):
            for name in sorted(files):
                path = os.path.join(folder, name)
                info = zipfile.ZipInfo(path, (2024, 1, 2, 3, 4, 6))
                info.compress_type = zipfile.ZIP_DEFLATED
                if shape == 'go':  # extended time stamp
                    info.extra = b'\x55\x54\x05\x00\x01' + (1704164646).to_bytes(4, 'little')
                if shape == '7-zip':  # NTFS times, made on FAT
                    info.create_system = 0
                    info.extra = b'\x0a\x00\x20\x00' + bytes(4) + b'\x01\x00\x18\x00' + bytes(24)
                with open(path, 'rb') as f, z.open(info, 'w', force_zip64=(shape == 'zip64')) as w:
                    w.write(f.read())
    raw.close()
)";

// Archives as the common tools write them, with and without a comment, ZIP64 records or data
// descriptors, and a name beyond ASCII.
TEST_F(StoredNamesTest, ArchivesOfTheCommonToolsUnpack) {
  const fs::path work = dir() / "tools";
  const fs::path plugin = work / "com.vexmo.resolve";
  test::write_file(plugin / "manifest.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BlackmagicDesign><Plugin>"
                   "<Id>com.vexmo.resolve</Id><Version>1.2.0</Version></Plugin>"
                   "</BlackmagicDesign>\n");
  test::write_file(plugin / "main.js", "// main");
  test::write_file(plugin / "lib/caf\xC3\xA9.js", "// util");
  test::write_file(work / "make.py", kPythonMaker);
  const std::string tree = "com.vexmo.resolve";
  const Maker makers[] = {
      {"vexmo-release pack",
       "'" VEXMO_BINARY_DIR "/vexmo-release' pack " + tree + " --version 1.2.0 -o out.zip"},
      {"zip", "zip -q -r out.zip " + tree},
      {"zip with a comment", "echo 'vendor build 7' | zip -q -z -r out.zip " + tree},
      {"zip, ZIP64", "zip -q -r -fz out.zip " + tree},
      {"zip to a pipe, data descriptors", "zip -q -r - " + tree + " | cat > out.zip"},
      {"bsdtar", "bsdtar --format zip -cf out.zip " + tree},
      {"bsdtar, ZIP64", "bsdtar --format zip --options zip:zip64 -cf out.zip " + tree},
      {"bsdtar, stored", "bsdtar --format zip --options zip:compression=store -cf out.zip " + tree},
      {"Python", "", "python-plain.zip"},
      {"Python with a comment", "", "python-comment.zip"},
      {"Python, ZIP64", "", "python-zip64.zip"},
      {"Python, data descriptors", "", "python-unseekable.zip"},
      {"Go's shape", "", "python-go.zip"},
      {"7-Zip's shape", "", "python-7-zip.zip"},
  };
  const auto run = [&work](const std::string& command) {
    const std::string line = "cd '" + work.string() + "' && " + command;
    const int status = std::system(line.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_TRUE(run("python3 make.py"));  // once: the interpreter is slow to start
  for (const auto& maker : makers) {
    SCOPED_TRACE(maker.label);
    fs::remove(work / "out.zip");
    if (!maker.command.empty()) {
      ASSERT_TRUE(run(maker.command)) << maker.command;
    }
    EXPECT_EQ(extract(test::read_file(work / maker.archive)), "succeeded");
    EXPECT_EQ(test::read_file(unpacked() / tree / "main.js"), "// main");
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked() / tree)) {
      files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 3u);
  }
}

}  // namespace
}  // namespace vexmo
