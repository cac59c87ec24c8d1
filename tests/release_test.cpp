/*
 * Runs the built vexmo-release program as a child process and checks its exit status, both output
 * streams and the files it leaves. The usual path is a plugin folder made by the fixture, packed
 * into a ZIP, signed into a manifest with a fresh key, then verified. Expected digests, key ids,
 * listings and JSON texts are computed here apart from the tool, and its archives and manifests
 * also go through the updater's own functions, so both sides have to agree. Cases about a live
 * host start a local TLS server and pass its CA to the tool. Each test has its own temporary root,
 * and within one test the order counts: pack and keygen refuse to replace their files, so a step
 * that repeats them has to remove the old ones first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "build_config.h"
#include "install/install.h"
#include "manifest.h"
#include "release/verify.h"
#include "support/signing.h"
#include "support/test_root.h"
#include "support/tls_server.h"
#include "support/zip_builder.h"

// POSIX leaves it to the program to declare this variable. run() needs it because posix_spawn
// takes the child's environment as an explicit array and adds nothing of the parent's by itself.
extern char** environ;

namespace vexmo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Adjacent string literals join at compile time, so the path is fixed to the build tree. The tool
// has to be built before these tests run; otherwise run() reports that it cannot start it.
const fs::path kTool = VEXMO_BINARY_DIR "/vexmo-release";
// The .invalid top-level domain is reserved and resolves nowhere, so no test can reach a real
// server through this name. Several sign calls pass it as --host without --other-host and expect
// success, which holds only while the tool is built for this same host.
constexpr std::string_view kHost = "download.vexmo.invalid";
constexpr std::string_view kUrl = "https://download.vexmo.invalid/resolve/1.4.0.zip";
constexpr std::string_view kManifestXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<BlackmagicDesign>\n"
    "  <Plugin>\n"
    "    <Id>com.vexmo.resolve</Id>\n"
    "    <Name>Vexmo</Name>\n"
    "    <Version>1.4.0</Version>\n"
    "  </Plugin>\n"
    "</BlackmagicDesign>\n";

// What run() hands back. It holds copies of the two streams, because the files they were captured
// in are overwritten by the next run.
struct Outcome {
  // An exit status lies between 0 and 255, so -1 can only mean that the tool did not start or did
  // not exit by itself, for example because a signal ended it. A check for 0 or for 1 fails in
  // both cases.
  int status = -1;
  std::string out;
  std::string err;
};

// A refusal: status 1, nothing on standard output, and the one line of `message`.
void expect_refused(const Outcome& outcome, const std::string& message) {
  EXPECT_EQ(outcome.status, 1);
  // A script that reads standard output must get nothing it could take for a result, so the error
  // belongs on the other stream alone.
  EXPECT_EQ(outcome.out, "");
  // The comparison is exact, so one further line on standard error fails it. Where the updater's
  // code logs before the refusal, the tests compare only the end of the text instead of calling
  // this function.
  EXPECT_EQ(outcome.err, "vexmo-release: " + message + "\n");
}

// Decodes into a buffer as long as the text, which is always enough because four characters give
// at most three bytes, then cuts it to the size reported. For example, 44 characters with one "="
// give 32 bytes, and 88 with two give 64.
std::string decode_base64(std::string_view text) {
  std::string bytes(text.size(), '\0');
  std::size_t size = 0;
  // The null after the text length means that no characters are skipped, and the null after the
  // size means that the whole text has to be consumed. A trailing line feed therefore fails the
  // decoding, which is why callers cut it off first.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    // A readable marker instead of an exception: it is 12 bytes long, so checks for 32 or 64 bytes
    // fail on it, and a comparison that fails prints it.
    return "(not base64)";
  }
  bytes.resize(size);
  return bytes;
}

// Relative path -> content, folders as "name/" with empty content.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  // The order in which a disk yields its entries is unspecified. The map sorts them by name, so
  // two trees compare equal whatever that order was.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Names relative to the folder let a source folder be compared with its unpacked copy, which
    // lives under another path and another top name.
    const std::string name = entry.path().lexically_relative(folder).generic_string();
    if (entry.is_directory()) {
      // The slash keeps a folder from matching a file of the same name and makes an empty folder
      // count, which a comparison of files alone would miss.
      tree[name + "/"] = "";
    } else {
      tree[name] = read_file(entry.path());
    }
  }
  return tree;
}

// The tree listing of a plugin folder as an outside script would write it, and its SHA-256.
std::string listing_by_hand(const fs::path& folder) {
  // Keyed by the bare path and not by the finished line. Otherwise the "D " and "F " prefixes
  // would sort all folders before all files; this way "img" comes just before "img/logo.png",
  // which comes before "index.html".
  std::map<std::string, std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).generic_string();
    // Compares the whole relative path, so only a module at the top of the plugin folder is left
    // out. A file of that name in a subfolder would be listed.
    if (name == "WorkflowIntegration.node") continue;
    if (entry.is_directory()) {
      lines[name] = "D " + name + "\n";
    } else {
      const std::string content = read_file(entry.path());
      // The fields are the size in bytes, the SHA-256 and the path. For lib/panel.js, whose
      // content is 21 bytes with its line feed, the line is "F 21 ", the 64 hexadecimal digits and
      // " lib/panel.js".
      lines[name] = "F " + std::to_string(content.size()) + " " + test::sha256_hex(content) + " " +
                    name + "\n";
    }
  }
  std::string listing;
  // Walks the map in byte order of the paths. The order is part of the result: the same lines in
  // another order would give another hash.
  for (const auto& [name, line] : lines) listing += line;
  return listing;
}
// The value a signed manifest carries as `tree`. Taking it from the folder on disk and not from
// the tool's output makes the comparison with sign an independent one.
std::string tree_by_hand(const fs::path& folder) {
  return test::sha256_hex(listing_by_hand(folder));
}

// Lists the names in the order in which the archive holds them, unsorted, because the order is one
// of the things the caller checks.
std::vector<std::string> entry_names(const fs::path& archive_path) {
  std::vector<std::string> names;
  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
  // An archive that cannot be opened gives an empty list, so the caller's comparison with the
  // expected names fails without a check of its own.
  if (archive == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    // The raw flag returns the bytes as stored, without libzip guessing an encoding or converting.
    // The non-ASCII name can then be compared byte for byte.
    names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW));
  }
  // Closes the archive without writing anything back, which suits one that was only read.
  zip_discard(archive);
  return names;
}

// GoogleTest builds a new fixture object for each test, so keys, payloads and manifests of one
// test do not reach another. Inside a test the helpers share fixed paths under the root:
// make_plugin() uses "plugin", and run() uses "stdout" and "stderr".
class ReleaseTool : public ::testing::Test {
 protected:
  // sodium_init() returns 0 the first time, 1 when the library is already set up and -1 on
  // failure. From the second test in one process on it gives 1, so the check is for "not negative"
  // and not for 0.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // Runs the built vexmo-release with the arguments, capturing both output streams; `env` adds
  // to the environment ("NAME=value").
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // Plain files and not pipes: the child can write any amount without waiting for a reader, so
    // it can simply be waited for and read afterwards. Both files are truncated on each run.
    const fs::path out = root.dir() / "stdout", err = root.dir() / "stderr";
    posix_spawn_file_actions_t actions;
    EXPECT_EQ(posix_spawn_file_actions_init(&actions), 0);
    // A tool that tried to read standard input would get the end of file at once instead of
    // waiting on the terminal the tests were started from.
    EXPECT_EQ(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), 0);
    EXPECT_EQ(posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0644),
              0);
    EXPECT_EQ(posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0644),
              0);
    // Owns the argument strings, the tool's path first as argv[0]. The pointers gathered in argv
    // point into these strings, so the vector must not change once argv is being built.
    std::vector<std::string> words{kTool.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The added variables come before the inherited ones. A lookup that scans from the front, as
    // getenv does in common C libraries, then finds the test's TMPDIR and not the one of the
    // surrounding shell.
    std::vector<std::string> variables = env;
    for (char** variable = environ; *variable != nullptr; ++variable)
      variables.emplace_back(*variable);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    // Like argv, the array has to end in a null pointer, which is how the callee finds its end.
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn takes the path as it is, without a search through PATH, so an installed
    // vexmo-release cannot be started by mistake. It returns an error number directly, 0 for
    // success, and does not go through errno.
    const int spawned =
        posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv.data(), envp.data());
    // Stands before the early return so that the actions are released whether or not the child
    // started.
    posix_spawn_file_actions_destroy(&actions);
    Outcome result;
    EXPECT_EQ(spawned, 0) << "cannot start " << kTool;
    // Without a child there is nothing to wait for, and the two files may be left from an earlier
    // run. The untouched result, with its status of -1, makes the caller's checks fail as well.
    if (spawned != 0) return result;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // After a crash or a kill WIFEXITED is false and the status keeps its -1, so a crash cannot
    // pass for the refusal with status 1.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    // Read only after waitpid has returned, when the child can no longer write, so both texts are
    // complete.
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }

  // A plugin folder for release 1.4.0 with nested, empty and non-ASCII names.
  fs::path make_plugin() {
    // The path is the same on each call and nothing old is cleared, so files that a test added
    // stay in place. Tests that need a fresh folder remove it before calling. The six files
    // written below are the "6 files" that pack is expected to report.
    const fs::path folder = root.dir() / "plugin";
    write_file(folder / "manifest.xml", kManifestXml);
    write_file(folder / "main.js", "require('./lib/panel.js');\n");
    write_file(folder / "index.html", "<!doctype html><title>Vexmo</title>\n");
    write_file(folder / "lib/panel.js", "module.exports = {};\n");
    // The two bytes are the UTF-8 form of U+00EF. The name has to come through the archive, the
    // listing and the unpacking unchanged.
    write_file(folder / "lib/na\xC3\xAFve.js", "// non-ASCII name\n");
    // The length is given because the text holds NUL bytes: built from the pointer alone, the
    // string would end at the first of them, after 8 bytes. The eight leading bytes, four of
    // length and four of type make 16.
    write_file(folder / "img/logo.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
    // An archive keeps an empty folder only as an entry of its own, so this one shows whether pack
    // writes such entries and whether unpacking makes the folder again.
    fs::create_directories(folder / "empty");
    return folder;
  }

  // Creates the key pair at the path and returns the public key as 44 base64 characters, without
  // the line feed of the .pub file. keygen refuses when either file exists, so a second call with
  // the same path needs both removed first.
  std::string make_key(const fs::path& secret) {
    const Outcome keygen = run({"keygen", "--secret-key", secret.string()});
    EXPECT_EQ(keygen.status, 0) << keygen.err;
    const std::string text = read_file(secret.string() + ".pub");
    return text.substr(0, text.find('\n'));
  }

  // A signed release 1.4.0 of make_plugin() at `url`, for clients of `host`.
  void make_release(const fs::path& secret, const std::string& url, const std::string& host,
                    const fs::path& payload, const fs::path& manifest) {
    // pack does not replace an existing payload without --force, and one test calls this helper
    // twice with the same payload path.
    fs::remove(payload);
    ASSERT_EQ(
        run({"pack", make_plugin().string(), "--version", "1.4.0", "-o", payload.string()}).status,
        0);
    // --other-host and --other-key tell sign that the host and the key are meant to differ from
    // those the tool was built with. Keys here are generated afresh, and the live tests use the
    // local server's address.
    const Outcome sign = run({"sign", "--secret-key", secret.string(), "--version", "1.4.0",
                              "--url", url, "--payload", payload.string(), "--host", host,
                              "--other-host", "--other-key", "-o", manifest.string()});
    // An ASSERT leaves the function it stands in, which GoogleTest allows only in one that returns
    // void. The helper therefore takes the two output paths as arguments and returns nothing.
    ASSERT_EQ(sign.status, 0) << sign.err;
  }

  // The temporary folder behind every path of a test, and the settings that the unpacking test
  // gives to the updater's functions.
  test::TestRoot root;
};

// The key id: the first 8 bytes of the public key's SHA-256, in hexadecimal.
std::string expected_key_id(const std::string& public_key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(public_key.data()),
                     public_key.size());
  // Eight bytes make 16 hexadecimal digits, and sodium_bin2hex also writes a terminating NUL,
  // hence 17.
  char hex[17];
  sodium_bin2hex(hex, sizeof hex, digest, 8);
  return hex;
}

// Follows one key pair from keygen through its two files to public-key, then tries keygen again
// where either file is already present.
TEST_F(ReleaseTool, KeygenWritesBothKeysAndPublicKeyReadsTheSameBackWithItsId) {
  const fs::path secret = root.dir() / "release.key", public_file = root.dir() / "release.key.pub";
  const Outcome keygen = run({"keygen", "--secret-key", secret.string()});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  EXPECT_EQ(keygen.err, "");
  const std::string public_text = read_file(public_file);
  // 32 bytes fill 11 groups of three, the last one padded, and each group takes four characters:
  // 44, and one line feed.
  ASSERT_EQ(public_text.size(), 45u);
  EXPECT_EQ(public_text.back(), '\n');
  const std::string public_base64 = public_text.substr(0, 44);
  const std::string public_key = decode_base64(public_base64);
  ASSERT_EQ(public_key.size(), 32u);
  // Used for both commands, so public-key, which is given only the secret key file, has to print
  // the very lines that keygen printed.
  const std::string key_lines =
      "public key: " + public_base64 + "\nkey id: " + expected_key_id(public_key) + "\n";
  EXPECT_EQ(keygen.out,
            key_lines + "secret key: " + secret.string() +
                " (mode 0600; never share it)\npublic key file: " + public_file.string() + "\n");

  struct stat status {};
  ASSERT_EQ(::stat(secret.c_str(), &status), 0);
  // The mask drops the file type and keeps the set-id and sticky bits beside the permissions, so a
  // stray special bit fails the comparison too.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(public_file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  const std::string stored = read_file(secret);
  // 64 bytes fill 22 groups, which make 88 characters, and one line feed.
  ASSERT_EQ(stored.size(), 89u);
  EXPECT_EQ(stored.back(), '\n');
  const std::string secret_key = decode_base64(stored.substr(0, 88));
  ASSERT_EQ(secret_key.size(), 64u);
  EXPECT_EQ(secret_key.substr(32), public_key);  // libsodium's layout: seed, then public key
  // The secret must not appear in what keygen prints. The first 43 characters carry 258 bits,
  // which covers the whole 32-byte seed at the start of the key.
  EXPECT_EQ(keygen.out.find(stored.substr(0, 43)), std::string::npos);

  const Outcome again = run({"public-key", "--secret-key", secret.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, key_lines);

  // Neither file is ever replaced, and a refused keygen leaves nothing behind.
  const Outcome twice = run({"keygen", "--secret-key", secret.string()});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(twice.err,
            "vexmo-release: " + secret.string() + " already exists; refusing to overwrite it\n");
  // The refused second run must leave the first key as it was: a signing key that is overwritten
  // cannot be recovered.
  EXPECT_EQ(read_file(secret), stored);
  const fs::path other = root.dir() / "other.key";
  // Only the public file is there this time. keygen has to notice it as well, and must not leave a
  // new secret key beside a public key that does not belong to it.
  write_file(other.string() + ".pub", "kept\n");
  const Outcome beside = run({"keygen", "--secret-key", other.string()});
  EXPECT_EQ(beside.status, 1);
  EXPECT_EQ(beside.err,
            "vexmo-release: " + other.string() + ".pub already exists; refusing to overwrite it\n");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(read_file(other.string() + ".pub"), "kept\n");
}

// A PEM block with the label, as keys of every algorithm are written.
std::string pem(const std::string& label) {
  // The body is the same for each label, so when two of these blocks are treated differently the
  // label alone decides. That lets a certificate and a private key be told apart in the tests
  // below.
  return "-----BEGIN " + label +
         "-----\nMC4CAQAwBQYDK2VwBCIEIDq0z6oYw5xGkdAiJ0Y7b1DlOaWGd9w3RY2qP2vU4ZB3\n"
         "-----END " +
         label + "-----\n";
}
// The end that many refusals share. It has to stay above pem_refusal, which is built from it:
// variables of one source file are initialised in the order in which they stand.
const std::string pack_again = " \u2014 take it out of the plugin folder and pack again";
const std::string pem_refusal =
    " is a file that holds a PEM private key; a payload holds the plugin alone" + pack_again;

// Each case spoils a good plugin folder in one way and expects the exact refusal and no archive.
// The second half checks the other side: harmless files that resemble secrets are packed, and an
// existing payload is replaced only on request.
TEST_F(ReleaseTool, PackRefusesAFolderEveryClientWouldRefuse) {
  // The text of a fresh secret key file, without its line feed.
  const auto key_text = [this] {
    // keygen refuses to replace its files, so both go first. Several cases call this, each for a
    // key of its own.
    fs::remove(root.dir() / "release.key");
    fs::remove(root.dir() / "release.key.pub");
    make_key(root.dir() / "release.key");
    // Cuts the text to its 88 characters, so that each case decides by itself what stands around
    // the key.
    return read_file(root.dir() / "release.key").substr(0, 88);
  };
  // `spoil` is run by the loop below, after the folder has been made, and not while the table is
  // built. The messages are complete at that point already, since they need only the root's path.
  const struct {
    std::string name;
    std::string version;
    std::function<void(const fs::path&)> spoil;
    std::string message;
  } cases[] = {
      {"no main.js", "1.4.0", [](const fs::path& f) { fs::remove(f / "main.js"); },
       "payload is not a Vexmo plugin folder: no main.js"},
      {"other identifier", "1.4.0",
       [](const fs::path& f) {
         write_file(f / "manifest.xml", "<Id>com.vexmo.other</Id><Version>1.4.0</Version>");
       },
       "payload is not a Vexmo plugin folder: manifest.xml does not declare "
       "<Id>com.vexmo.resolve</Id>"},
      {"other version", "1.4.0",
       [](const fs::path& f) {
         write_file(f / "manifest.xml", "<Id>com.vexmo.resolve</Id><Version>1.3.9</Version>");
       },
       "payload is not a Vexmo plugin folder: manifest.xml version disagrees with the release "
       "manifest (1.4.0)"},
      {"version no client installs", "0.0",
       [](const fs::path& f) {
         // The folder and --version both say 0.0, so the check that the two agree passes and the
         // refusal comes from the order of versions alone: missing parts count as zero, which
         // makes 0.0 equal to 0.0.0 and not later.
         write_file(f / "manifest.xml", "<Id>com.vexmo.resolve</Id><Version>0.0</Version>");
       },
       "version 0.0 does not order after 0.0.0; no client would install it"},
      {"symbolic link", "1.4.0",
       [](const fs::path& f) { fs::create_symlink("panel.js", f / "lib/link.js"); },
       (root.dir() / "plugin/lib/link.js").string() +
           " is a symbolic link; a payload holds regular files and folders only"},
      {"leading letter", "v1.4.0", [](const fs::path&) {},
       "--version v1.4.0 is not dot-separated decimal numbers; clients would read it as 0.4.0"},
      {"pre-release tag", "1.4.0-beta", [](const fs::path&) {},
       "--version 1.4.0-beta is not dot-separated decimal numbers; clients would read it as "
       "1.4.0"},
      {"leading zero", "1.04", [](const fs::path&) {},
       "--version 1.04 has a leading zero in 04; clients would read it as 1.4 \u2014 write 1.4"},
      {"leading zero in a date", "2024.01.15", [](const fs::path&) {},
       "--version 2024.01.15 has a leading zero in 01; clients would read it as 2024.1.15 "
       "\u2014 write 2024.1.15"},
      {"empty component", "1..4", [](const fs::path&) {},
       "--version 1..4 is not dot-separated decimal numbers; clients would read it as 1.0.4"},
      {"git folder", "1.4.0", [](const fs::path& f) { write_file(f / ".git/HEAD", "ref\n"); },
       (root.dir() / "plugin/.git").string() +
           " is a version-control folder; a payload holds the plugin alone" + pack_again},
      {"Finder file", "1.4.0", [](const fs::path& f) { write_file(f / "img/.DS_Store", "x"); },
       (root.dir() / "plugin/img/.DS_Store").string() +
           " is a Finder .DS_Store file; a payload holds the plugin alone" + pack_again},
      {"AppleDouble file", "1.4.0", [](const fs::path& f) { write_file(f / "._main.js", "x"); },
       (root.dir() / "plugin/._main.js").string() +
           " is an AppleDouble ._ file; a payload holds the plugin alone" + pack_again},
      {"secret key, whatever its name", "1.4.0",
       [this](const fs::path& f) {
         // A real key under a harmless name and extension: the refusal has to come from the
         // content, since lib/config.txt gives nothing away.
         make_key(root.dir() / "release.key");
         fs::copy_file(root.dir() / "release.key", f / "lib/config.txt");
       },
       (root.dir() / "plugin/lib/config.txt").string() +
           " is a vexmo-release secret key; a payload holds the plugin alone" + pack_again},
      {"secret key with CRLF", "1.4.0",
       [&](const fs::path& f) { write_file(f / "key.txt", key_text() + "\r\n"); },
       (root.dir() / "plugin/key.txt").string() +
           " is a vexmo-release secret key; a payload holds the plugin alone" + pack_again},
      {"secret key with spaces around it", "1.4.0",
       [&](const fs::path& f) { write_file(f / "key.txt", "  " + key_text() + " \n\n"); },
       (root.dir() / "plugin/key.txt").string() +
           " is a vexmo-release secret key; a payload holds the plugin alone" + pack_again},
      {"secret key inside a file", "1.4.0",
       [&](const fs::path& f) {
         // With other text around the key the message says that the file "holds" a secret key;
         // where only white space surrounds it, as in the two cases before, it says that the file
         // "is" one.
         write_file(f / "lib/config.json", "{\"signing\": \"" + key_text() + "\"}\n");
       },
       (root.dir() / "plugin/lib/config.json").string() +
           " is a file that holds a vexmo-release secret key; a payload holds the plugin alone" +
           pack_again},
      // The key joined to a name by "=" or ":", wrapped over lines, or quoted.
      {"secret key after NAME=", "1.4.0",
       [&](const fs::path& f) { write_file(f / "lib/a.sh", "SIGNING_KEY=" + key_text() + "\n"); },
       (root.dir() / "plugin/lib/a.sh").string() +
           " is a file that holds a vexmo-release secret key; a payload holds the plugin alone" +
           pack_again},
      {"secret key after export KEY=", "1.4.0",
       [&](const fs::path& f) { write_file(f / "lib/a.sh", "export KEY=" + key_text() + "\n"); },
       (root.dir() / "plugin/lib/a.sh").string() +
           " is a file that holds a vexmo-release secret key; a payload holds the plugin alone" +
           pack_again},
      {"secret key after key=", "1.4.0",
       [&](const fs::path& f) { write_file(f / "lib/a.ini", "key=" + key_text() + "\n"); },
       (root.dir() / "plugin/lib/a.ini").string() +
           " is a file that holds a vexmo-release secret key; a payload holds the plugin alone" +
           pack_again},
      {"secret key after a colon", "1.4.0",
       [&](const fs::path& f) { write_file(f / "lib/a.yml", "signing:" + key_text() + "\n"); },
       (root.dir() / "plugin/lib/a.yml").string() +
           " is a file that holds a vexmo-release secret key; a payload holds the plugin alone" +
           pack_again},
      {"secret key wrapped over lines", "1.4.0",
       [&](const fs::path& f) {
         // The key is cut after 64 characters and its rest indented, so no single line holds all
         // 88. Apart from the key there is only white space, and the message is again that the
         // file is a secret key.
         const std::string key = key_text();
         write_file(f / "lib/a.txt", key.substr(0, 64) + "\n  " + key.substr(64) + "\n");
       },
       (root.dir() / "plugin/lib/a.txt").string() +
           " is a vexmo-release secret key; a payload holds the plugin alone" + pack_again},
      {"secret key beside punctuation only", "1.4.0",
       [&](const fs::path& f) { write_file(f / "lib/a.json", "\"" + key_text() + "\""); },
       (root.dir() / "plugin/lib/a.json").string() +
           " is a file that holds a vexmo-release secret key; a payload holds the plugin alone" +
           pack_again},
      // Files named like secrets, whatever they hold.
      {"environment file", "1.4.0", [](const fs::path& f) { write_file(f / ".env", "A=b\n"); },
       (root.dir() / "plugin/.env").string() +
           " is an environment file of secrets (.env); a payload holds the plugin alone \u2014 "
           "take it out of the plugin folder and pack again, or add --allow .env if it holds no "
           "secret"},
      {"environment file of a stage", "1.4.0",
       [](const fs::path& f) { write_file(f / "lib/.env.production", "A=b\n"); },
       (root.dir() / "plugin/lib/.env.production").string() +
           " is an environment file of secrets (.env); a payload holds the plugin alone \u2014 "
           "take it out of the plugin folder and pack again, or add --allow lib/.env.production if "
           "it holds no secret"},
      {"SSH key", "1.4.0", [](const fs::path& f) { write_file(f / "id_ed25519", "x\n"); },
       (root.dir() / "plugin/id_ed25519").string() +
           " is an SSH private key file; a payload holds the plugin alone \u2014 take it out of "
           "the plugin folder and pack again, or add --allow id_ed25519 if it holds no secret"},
      {"RSA SSH key", "1.4.0", [](const fs::path& f) { write_file(f / "id_rsa", "x\n"); },
       (root.dir() / "plugin/id_rsa").string() +
           " is an SSH private key file; a payload holds the plugin alone \u2014 take it out of "
           "the plugin folder and pack again, or add --allow id_rsa if it holds no secret"},
      {"PKCS #12", "1.4.0", [](const fs::path& f) { write_file(f / "sign.p12", "x"); },
       (root.dir() / "plugin/sign.p12").string() +
           " is a PKCS #12 key store; a payload holds the plugin alone \u2014 take it out of the "
           "plugin folder and pack again, or add --allow sign.p12 if it holds no secret"},
      {"PFX", "1.4.0", [](const fs::path& f) { write_file(f / "sign.pfx", "x"); },
       (root.dir() / "plugin/sign.pfx").string() +
           " is a PKCS #12 key store; a payload holds the plugin alone \u2014 take it out of the "
           "plugin folder and pack again, or add --allow sign.pfx if it holds no secret"},
      {"netrc", "1.4.0", [](const fs::path& f) { write_file(f / ".netrc", "machine x\n"); },
       (root.dir() / "plugin/.netrc").string() +
           " is a .netrc file of logins; a payload holds the plugin alone \u2014 take it out of "
           "the plugin folder and pack again, or add --allow .netrc if it holds no secret"},
      {"npmrc with a token", "1.4.0",
       [](const fs::path& f) {
         // The token is what counts: further down, an .npmrc with only a save-exact setting is
         // packed without any --allow.
         write_file(f / ".npmrc", "//registry.npmjs.org/:_authToken=npm_abc\n");
       },
       (root.dir() / "plugin/.npmrc").string() +
           " is an .npmrc file with an auth token; a payload holds the plugin alone \u2014 take "
           "it out of the plugin folder and pack again, or add --allow .npmrc if it holds no "
           "secret"},
      {"version too large", "1.18446744073709551616", [](const fs::path&) {},
       "--version 1.18446744073709551616 has a number too large in 18446744073709551616: clients "
       "read each part within 18446744073709551615 and would read it as 1.0"},
      {"PEM private key", "1.4.0",
       [](const fs::path& f) { write_file(f / "server.pem", pem("PRIVATE KEY")); },
       (root.dir() / "plugin/server.pem").string() + pem_refusal},
      {"encrypted PEM private key", "1.4.0",
       [](const fs::path& f) { write_file(f / "a.key", pem("ENCRYPTED PRIVATE KEY")); },
       (root.dir() / "plugin/a.key").string() + pem_refusal},
      {"RSA private key", "1.4.0",
       [](const fs::path& f) { write_file(f / "a.key", pem("RSA PRIVATE KEY")); },
       (root.dir() / "plugin/a.key").string() + pem_refusal},
      {"EC private key", "1.4.0",
       [](const fs::path& f) { write_file(f / "a.key", pem("EC PRIVATE KEY")); },
       (root.dir() / "plugin/a.key").string() + pem_refusal},
      {"OpenSSH private key in a script", "1.4.0",
       [](const fs::path& f) {
         // The block begins in the middle of a line of script, so looking only at the start of a
         // file or of a line would miss it.
         write_file(f / "lib/deploy.js", "const key = `" + pem("OPENSSH PRIVATE KEY") + "`;\n");
       },
       (root.dir() / "plugin/lib/deploy.js").string() + pem_refusal},
      {"PEM private key across the 64 KiB read", "1.4.0",
       [](const fs::path& f) {
         // 65,516 filler bytes put the 27-byte BEGIN line across offset 65,536, with 20 bytes
         // before it and 7 after. Neither of two 64 KiB reads holds the whole line, so it is found
         // only if the end of one read is kept for the next.
         write_file(f / "lib/bundle.js", std::string(65536 - 20, ';') + pem("PRIVATE KEY"));
       },
       (root.dir() / "plugin/lib/bundle.js").string() + pem_refusal},
      {"earlier payload", "1.4.0",
       [this](const fs::path& f) {
         // Packed outside the folder first, since pack refuses an output path inside the folder it
         // packs, and then moved in under the name of an older release.
         ASSERT_EQ(run({"pack", f.string(), "--version", "1.4.0", "-o",
                        (root.dir() / "old.zip").string()})
                       .status,
                   0);
         fs::rename(root.dir() / "old.zip", f / "vexmo-1.3.0.zip");
       },
       (root.dir() / "plugin/vexmo-1.3.0.zip").string() +
           " is a payload archive; a payload holds the plugin alone" + pack_again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an unspoiled folder; what the case before it added would otherwise
    // cause a refusal of its own.
    fs::remove_all(root.dir() / "plugin");
    // Cases that call make_key directly need both files gone, or keygen would refuse and the case
    // would fail for the wrong reason.
    fs::remove(root.dir() / "release.key");
    fs::remove(root.dir() / "release.key.pub");
    const fs::path folder = make_plugin();
    c.spoil(folder);
    const fs::path output = root.dir() / "payload.zip";
    const Outcome pack =
        run({"pack", folder.string(), "--version", c.version, "-o", output.string()});
    expect_refused(pack, c.message);
    // A refusal must not leave a partial archive under the output name, where it could be taken
    // for a finished payload.
    EXPECT_FALSE(fs::exists(output));
  }

  // What only looks like a secret is packed.
  fs::remove_all(root.dir() / "plugin");
  // The files added here are expected to pass, all but lib/.env.example, which needs --allow. If
  // one of the others were refused, the packing below would fail with that file in its message.
  const fs::path kept = make_plugin();
  const std::string public_key = make_key(root.dir() / "kept.key");
  write_file(kept / "certs/ca.pem", pem("CERTIFICATE"));
  write_file(kept / "certs/signing.pem", pem("PUBLIC KEY"));
  write_file(kept / "certs/vexmo.pub", public_key + "\n");
  write_file(kept / ".npmrc", "save-exact=true\n");
  write_file(kept / "lib/.env.example", "STRIPE_KEY=\n");
  // Two near misses in one file: a pattern that mentions the PEM words without being a BEGIN line,
  // and 86 letters with "==", which are 88 characters of base64 for 64 bytes, the length of a
  // secret key without being one.
  write_file(kept / "lib/pem.js",
             "const privateKey = /-----BEGIN (RSA |EC )?PRIVATE KEY-----/;\n"
             "const blob = '" +
                 std::string(86, 'Q') + "==';\n");
  const fs::path kept_zip = root.dir() / "kept.zip";
  const std::vector<std::string> pack_kept{"pack",  kept.string(), "--version",
                                           "1.4.0", "-o",          kept_zip.string()};
  // The name decides here even though the variable in the file has no value. Only the person
  // packing can say that it holds no secret, hence the way out through --allow.
  expect_refused(run(pack_kept),
                 (kept / "lib/.env.example").string() +
                     " is an environment file of secrets (.env); a payload holds the plugin alone "
                     "\u2014 take it out of the plugin folder and pack again, or add --allow "
                     "lib/.env.example if it holds no secret");
  std::vector<std::string> allowed = pack_kept;
  // The bare file name is enough, although the message suggests the path lib/.env.example.
  allowed.insert(allowed.end(), {"--allow", ".env.example"});
  const Outcome packed = run(allowed);
  EXPECT_EQ(packed.status, 0) << packed.err;

  // A payload once written is not replaced without --force: it may be signed and published.
  const std::string first = read_file(kept_zip);
  // Changes what is packed. Since pack gives the same bytes for the same folder, the archive made
  // with --force could not differ from the first one without this.
  fs::remove(kept / "lib/pem.js");
  expect_refused(run(allowed), kept_zip.string() +
                                   " already exists; refusing to overwrite it \u2014 give another "
                                   "-o, or add --force to replace it");
  EXPECT_EQ(read_file(kept_zip), first);
  allowed.push_back("--force");
  EXPECT_EQ(run(allowed).status, 0);
  // The new bytes show that --force really wrote the archive again and did not merely report
  // success.
  EXPECT_NE(read_file(kept_zip), first);

  // The archive itself may not land in the folder it packs.
  const fs::path folder = root.dir() / "plugin";
  // The path leaves the folder through ".." and enters it again, so it has to be resolved before
  // it can be judged. The message still repeats it as it was typed.
  const Outcome inside = run({"pack", folder.string(), "--version", "1.4.0", "-o",
                              (folder / "../plugin/lib/payload.zip").string()});
  EXPECT_EQ(inside.status, 1);
  EXPECT_EQ(inside.err, "vexmo-release: " + (folder / "../plugin/lib/payload.zip").string() +
                            " is inside the plugin folder; write the payload elsewhere\n");
  EXPECT_FALSE(fs::exists(folder / "lib/payload.zip"));
}

// Packs one folder twice and compares the bytes, checks the order of the entries, and then takes
// the archive through the updater's steps: staging, extraction, finding the plugin folder and
// validating it.
TEST_F(ReleaseTool, PackIsDeterministicAndUnpacksAsTheUpdaterDoes) {
  const fs::path folder = make_plugin();
  const fs::path first = root.dir() / "first.zip", second = root.dir() / "second.zip";
  const Outcome pack = run({"pack", folder.string(), "--version", "1.4.0", "-o", first.string()});
  ASSERT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(pack.err, "");
  const auto digest = sha256_hex_of_file(first);
  ASSERT_TRUE(digest);
  // Folders are not counted: the archive has ten entries, six files and four folders.
  EXPECT_EQ(pack.out, "packed 6 files into " + first.string() + ": " +
                          std::to_string(fs::file_size(first)) + " bytes, sha256 " + *digest +
                          "\n");

  // Times and modes on disk do not reach the archive.
  fs::last_write_time(folder / "main.js",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  // The mode becomes 0700 after the first packing, and the time of main.js has moved by two days,
  // far more than the two-second steps of ZIP times could hide.
  fs::permissions(folder / "lib/panel.js", fs::perms::owner_all);
  // Another output path, because the first archive is still needed for the comparison and would
  // not be replaced without --force.
  ASSERT_EQ(run({"pack", folder.string(), "--version", "1.4.0", "-o", second.string()}).status, 0);
  EXPECT_EQ(read_file(first), read_file(second));

  // The names stand in byte order, each folder before what it holds and the empty one with an
  // entry of its own. The order has to be fixed for the archive to be the same each time, as a
  // disk lists its files in no set order.
  EXPECT_EQ(entry_names(first), (std::vector<std::string>{
                                    "com.vexmo.resolve/",
                                    "com.vexmo.resolve/empty/",
                                    "com.vexmo.resolve/img/",
                                    "com.vexmo.resolve/img/logo.png",
                                    "com.vexmo.resolve/index.html",
                                    "com.vexmo.resolve/lib/",
                                    "com.vexmo.resolve/lib/na\xC3\xAFve.js",
                                    "com.vexmo.resolve/lib/panel.js",
                                    "com.vexmo.resolve/main.js",
                                    "com.vexmo.resolve/manifest.xml",
                                }));

  const Settings& settings = root.settings;
  const auto staging = prepare_staging(settings);
  // Each of these steps needs the result of the one before, so they are asserted: going on after a
  // failure would read a result that is not there.
  ASSERT_TRUE(staging);
  const Descriptor payload(::open(first.c_str(), O_RDONLY | O_CLOEXEC));
  const auto extracted = extract_payload(*staging, payload);
  ASSERT_TRUE(extracted) << extracted.error().message();
  const auto plugin_root = find_plugin_root(*staging);
  ASSERT_TRUE(plugin_root) << plugin_root.error().message();
  EXPECT_EQ(plugin_root->path, unpacked_dir(settings) / "com.vexmo.resolve");
  EXPECT_TRUE(validate_plugin_folder(plugin_root->folder, "1.4.0"));
  // Compares names and contents of the unpacked folder with the source, including the empty folder
  // and the non-ASCII name.
  EXPECT_EQ(tree_of(plugin_root->path), tree_of(folder));
}

// Packs pairs of names that are distinct on the disk the test runs on but fall together on a Mac.
// This needs a disk that tells upper from lower case and composed from decomposed letters, as the
// usual Linux file systems do.
TEST_F(ReleaseTool, PackRefusesTwoNamesThatAMacTakesForOne) {
  const std::string nfc = "caf\xC3\xA9.js", nfd = "cafe\xCC\x81.js";  // é: one code point, two
  // In each refused case `first` is the name lower in byte order, for example "lib/Panel.js"
  // before "lib/panel.js", because "P" is 0x50 and "p" is 0x70.
  const struct {
    std::string name;
    std::vector<std::string> added;  // to make_plugin()'s files
    std::string first, second;       // the pair named; empty: packed
  } cases[] = {
      {"case", {"lib/Panel.js"}, "lib/Panel.js", "lib/panel.js"},
      {"case of a required file", {"Main.js"}, "Main.js", "main.js"},
      // Names that look alike are told apart by their code points.
      {"composed and decomposed",
       {"lib/" + nfc, "lib/" + nfd},
       "lib/cafe<U+0301>.js",
       "lib/caf<U+00E9>.js"},
      {"case and decomposition together",
       {"lib/CAF\xC3\x89.js", "lib/" + nfd},
       "lib/CAF\xC3\x89.js",
       "lib/" + nfd},
      {"folders differing in case", {"Img/logo.png"}, "Img", "img"},
      {"a file and a folder", {"IMG"}, "IMG", "img"},
      {"accented and plain letters stay apart", {"lib/naive.js", "lib/" + nfc}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.dir() / "plugin");
    const fs::path folder = make_plugin();
    // Writing a path such as Img/logo.png also brings the folder Img into being. The refusal then
    // names the two folders and not the files in them.
    for (const std::string& name : c.added) write_file(folder / name, "// " + name + "\n");
    const fs::path output = root.dir() / "payload.zip";
    // Removed so that the check for a missing file at the end of the loop speaks of this run and
    // not of an earlier one.
    fs::remove(output);
    const Outcome pack =
        run({"pack", folder.string(), "--version", "1.4.0", "-o", output.string()});
    // No pair named means that the folder has to be packed: "lib/naive.js" and the accented name
    // already there differ by a letter and not only by case or normalisation.
    if (c.first.empty()) {
      EXPECT_EQ(pack.status, 0) << pack.err;
      continue;
    }
    EXPECT_EQ(pack.status, 1);
    EXPECT_EQ(pack.err, "vexmo-release: " + (folder / c.first).string() + " and " +
                            (folder / c.second).string() +
                            " are one name on a Mac, whose disk ignores case and Unicode "
                            "normalisation: one would replace the other \u2014 rename one of "
                            "them\n");
    EXPECT_FALSE(fs::exists(output));
  }
}

// A payload made without pack gets pack's checks, in pack's words, from sign and verify alike.
TEST_F(ReleaseTool, SignAndVerifyRefuseWhatPackRefusesInAPayloadMadeElsewhere) {
  // Builds the archives entry by entry with write_zip, since pack would refuse to make them. The
  // paths in the messages are those inside the archive, as there is no folder on disk to name.
  const fs::path secret = root.dir() / "release.key";
  const std::string public_key = make_key(secret);
  const std::string key_text = read_file(secret).substr(0, 88);
  const fs::path payload = root.dir() / "elsewhere.zip", manifest = root.dir() / "manifest.json";
  const std::string top = "com.vexmo.resolve/";
  const std::string alone =
      "; a payload holds the plugin alone \u2014 take it out of the plugin folder and pack again";
  const struct {
    std::string name;
    std::vector<test::ZipEntry> added;  // to manifest.xml and main.js
    std::string message;
    // The default lets the cases that can only be refused leave this out.
    std::vector<std::string> allowed = {};  // with these --allow, signed and verified
  } cases[] = {
      {"names a Mac takes for one",
       {{top + "Main.js", "// two\n"}},
       top + "main.js and " + top +
           "Main.js are one name on a Mac, whose disk ignores case and Unicode normalisation: one "
           "would replace the other \u2014 rename one of them"},
      {"folders a Mac takes for one",
       {{top + "Lib/a.js", "//\n"}, {top + "lib/b.js", "//\n"}},
       top + "Lib and " + top +
           "lib are one name on a Mac, whose disk ignores case and Unicode normalisation: one "
           "would replace the other \u2014 rename one of them"},
      {"git folder named only by its files",
       {{top + ".git/HEAD", "ref\n"}},
       top + ".git is a version-control folder" + alone},
      {"Finder file",
       {{top + "img/.DS_Store", "x"}},
       top + "img/.DS_Store is a Finder .DS_Store file" + alone},
      {"PEM private key",
       {{top + "key.pem", pem("PRIVATE KEY")}},
       top + "key.pem is a file that holds a PEM private key" + alone},
      {"secret key after a name",
       {{top + "lib/config.env", "SIGNING=" + key_text + "\n"}},
       top + "lib/config.env is a file that holds a vexmo-release secret key" + alone},
      {"environment file",
       {{top + ".env", "STRIPE=sk_live_x\n"}},
       top + ".env is an environment file of secrets (.env)" + alone +
           ", or add --allow .env if it holds no secret",
       {".env"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These two files are enough for a valid plugin folder, so whatever a case adds is the only
    // reason for its refusal. They also come first in the archive: the first case expects main.js
    // to be named before Main.js.
    std::vector<test::ZipEntry> files{{top + "manifest.xml", std::string(kManifestXml)},
                                      {top + "main.js", "// one\n"}};
    files.insert(files.end(), c.added.begin(), c.added.end());
    fs::remove(payload);
    test::write_zip(payload, files);
    // There is no --other-host here, unlike in make_release(), because kHost is taken to be the
    // host the tool was built for.
    std::vector<std::string> sign{"sign",
                                  "--secret-key",
                                  secret.string(),
                                  "--version",
                                  "1.4.0",
                                  "--url",
                                  std::string(kUrl),
                                  "--payload",
                                  payload.string(),
                                  "--host",
                                  std::string(kHost),
                                  "--other-key",
                                  "-o",
                                  manifest.string()};
    // A manifest signed in an earlier case must not satisfy or spoil the check that a refused sign
    // writes none.
    fs::remove(manifest);
    expect_refused(run(sign), c.message);
    EXPECT_FALSE(fs::exists(manifest));
    // The --allow words are added at the end of this list, which is what lets them be cut off
    // again below.
    std::vector<std::string> verify{"verify",    "--manifest",     manifest.string(),
                                    "--payload", payload.string(), "--public-key",
                                    public_key};
    // A refused sign leaves no manifest, so verify can be tried only in the cases that sign
    // accepts once something is allowed.
    if (c.allowed.empty()) continue;
    for (const std::string& name : c.allowed) {
      sign.insert(sign.end(), {"--allow", name});
      verify.insert(verify.end(), {"--allow", name});
    }
    const Outcome allowed = run(sign);
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    const Outcome verified = run(verify);
    EXPECT_EQ(verified.status, 0) << verified.err;
    // Each allowed name added two words, "--allow" and the name. Without them verify has to refuse
    // the very payload that it has just accepted: what was allowed when signing is not remembered
    // in the manifest.
    verify.resize(verify.size() - 2 * c.allowed.size());
    const Outcome refused = run(verify);  // after the updater's own log lines
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.ends_with("vexmo-release: " + c.message + "\n")) << refused.err;
  }

  // Over the download ceiling: refused before anything is read from it.
  fs::remove(payload);
  // This archive has no main.js, so it would be refused in any case; the message expected below
  // shows that the size is judged before the content.
  test::write_zip(payload, {{top + "manifest.xml", std::string(kManifestXml)}});
  // Growing the file adds a hole and not real data, so passing the ceiling costs hardly any disk
  // space. One byte too many disappears in the rounding, which is why the message gives 256.0 MiB
  // for both sizes.
  fs::resize_file(payload, kPayloadCeiling + 1);
  expect_refused(run({"sign", "--secret-key", secret.string(), "--version", "1.4.0", "--url",
                      std::string(kUrl), "--payload", payload.string(), "--host",
                      std::string(kHost), "--other-key"}),
                 payload.string() + " is 256.0 MiB; clients download at most 256.0 MiB");
}

// Checks a signed manifest from every side: what sign prints, the exact text that was signed, the
// updater's verify_manifest, the verify command, and refusals for a changed manifest or an
// unsuitable key.
TEST_F(ReleaseTool, SignedManifestVerifiesInTheUpdaterAndRefusesAnyChange) {
  const fs::path secret = root.dir() / "release.key";
  const std::string public_key = make_key(secret);
  const fs::path payload = root.dir() / "payload.zip", manifest = root.dir() / "manifest.json";
  ASSERT_EQ(
      run({"pack", make_plugin().string(), "--version", "1.4.0", "-o", payload.string()}).status,
      0);
  // The two bytes after "Fixes the " are the UTF-8 form of U+00FC. The signed JSON is expected to
  // hold them as they are, not as an escape sequence.
  const std::string notes = "Fixes the \xC3\xBCmlaut export";
  const std::vector<std::string> sign_args{
      "sign",           "--secret-key", secret.string(),    "--version",
      "1.4.0",          "--url",        std::string(kUrl),  "--payload",
      payload.string(), "--host",       std::string(kHost), "--other-key",
      "--notes",        notes};
  std::vector<std::string> to_file = sign_args;
  to_file.insert(to_file.end(), {"-o", manifest.string()});
  const Outcome sign = run(to_file);
  ASSERT_EQ(sign.status, 0) << sign.err;
  const auto digest = sha256_hex_of_file(payload);
  ASSERT_TRUE(digest);
  const std::string id = expected_key_id(decode_base64(public_key));
  // Ends in "then " because only the next words differ: the manifest's path when it went to a
  // file, "the manifest" when it went to standard output.
  const std::string summary = "signed 1.4.0 with key id " + id + "\npayload: " + payload.string() +
                              ", " + std::to_string(fs::file_size(payload)) + " bytes, sha256 " +
                              *digest + "\nupload " + payload.string() + " to " +
                              std::string(kUrl) + "\nthen ";
  // The address is derived from the host alone, whatever the payload's URL is: clients look for
  // the manifest at this one path.
  const std::string manifest_at = " to https://" + std::string(kHost) + "/resolve/manifest.json\n";
  EXPECT_EQ(sign.err, "");
  EXPECT_EQ(sign.out, summary + manifest.string() + manifest_at);
  // Without -o: the same manifest on standard output, the summary on standard error.
  const Outcome to_stdout = run(sign_args);
  // The two runs can be compared byte for byte because Ed25519 signatures are deterministic and,
  // without a rollout or an expiry, the manifest holds no time.
  EXPECT_EQ(to_stdout.out, read_file(manifest));
  // When the manifest takes standard output, the summary has to move to the other stream, or
  // redirecting the output to a file would spoil the JSON.
  EXPECT_EQ(to_stdout.err, summary + "the manifest" + manifest_at);

  const std::string text = read_file(manifest);
  const std::string tree = tree_by_hand(root.dir() / "plugin");
  // Compared as text and not as parsed JSON: the signature covers these exact bytes, so the order
  // of the members and the lack of spaces belong to the result.
  EXPECT_EQ(decode_base64(nlohmann::json::parse(text).at("payload").get<std::string>()),
            R"({"version":"1.4.0","url":")" + std::string(kUrl) + R"(","sha256":")" + *digest +
                R"(","notes":")" + notes + R"(","tree":")" + tree + R"("})");
  // Empty optional members are left out; the others keep their order.
  const Outcome without_notes =
      run({"sign", "--secret-key", secret.string(), "--version", "1.4.0", "--url",
           std::string(kUrl), "--payload", payload.string(), "--host", std::string(kHost),
           "--other-key", "--min-resolve-version", "19.1"});
  ASSERT_EQ(without_notes.status, 0) << without_notes.err;
  EXPECT_EQ(
      decode_base64(nlohmann::json::parse(without_notes.out).at("payload").get<std::string>()),
      R"({"version":"1.4.0","url":")" + std::string(kUrl) + R"(","sha256":")" + *digest +
          R"(","min_resolve_version":"19.1","tree":")" + tree + R"("})");

  // Runs the updater's own check inside the test process, so that the tool's signing is not judged
  // by the tool alone.
  const auto release = verify_manifest(text, public_key);
  ASSERT_TRUE(release) << release.error().message();
  // Compares the whole structure. The members not named here keep their defaults, so a schedule
  // that nobody asked for would fail the comparison.
  EXPECT_EQ(*release, (Release{.version = "1.4.0",
                               .url = std::string(kUrl),
                               .sha256 = *digest,
                               .notes = notes,
                               .min_resolve_version = "",
                               .tree = tree}));
  const Outcome verify =
      run({"verify", "--public-key", public_key, "--manifest", manifest.string()});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out, "verified: 1.4.0 -> " + std::string(kUrl) + "\nkey id: " + id + "\n");

  // One byte of the signed payload changed: the base64 of `{"` begins with "eyJ".
  std::string tampered = text;
  const auto first = tampered.find("eyJ");
  ASSERT_NE(first, std::string::npos);
  // "e" and "f" are the base64 values 30 and 31, so one bit changes and the first byte turns from
  // "{" (0x7B) into 0x7F. The text is still valid base64, and the refusal has to come from the
  // signature and not from the decoding.
  tampered[first] = 'f';
  write_file(root.dir() / "tampered.json", tampered);
  EXPECT_EQ(verify_manifest(tampered, public_key).error().kind(),
            ManifestError::Kind::BadSignature);

  const std::string other_key = make_key(root.dir() / "other.key");
  const std::string bad_signature =
      "manifest signature did not verify \u2014 expected a signature by key id ";
  // The message names the id of the key that was expected, so with the other key it shows that
  // key's id. A key that cannot be used is refused as such, before any signature is spoken of; the
  // secret key's 88 characters fall under the same message.
  const struct {
    std::string name, key, file, message;
  } refusals[] = {
      {"tampered", public_key, "tampered.json", bad_signature + id + " (--public-key)"},
      {"other key", other_key, "manifest.json",
       bad_signature + expected_key_id(decode_base64(other_key)) + " (--public-key)"},
      {"unusable key", "not-a-key", "manifest.json",
       "--public-key is not a usable Ed25519 public key: it is not 44 characters of base64 "
       "holding 32 bytes"},
      {"secret key as public key", read_file(secret).substr(0, 88), "manifest.json",
       "--public-key is not a usable Ed25519 public key: it is not 44 characters of base64 "
       "holding 32 bytes"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const Outcome refused =
        run({"verify", "--public-key", r.key, "--manifest", (root.dir() / r.file).string()});
    expect_refused(refused, r.message);
  }
}

// Verifies a payload twice over, first from a local file and then downloaded from a TLS server,
// each time with the right bytes and with changed ones. The same mismatch line is expected both
// ways.
TEST_F(ReleaseTool, VerifyChecksThePayloadGivenOrFetchedAsClientsWill) {
  const fs::path secret = root.dir() / "release.key";
  const std::string public_key = make_key(secret);
  const std::string id = expected_key_id(decode_base64(public_key));
  const fs::path payload = root.dir() / "payload.zip", manifest = root.dir() / "manifest.json";
  make_release(secret, std::string(kUrl), std::string(kHost), payload, manifest);
  const auto digest = sha256_hex_of_file(payload);
  ASSERT_TRUE(digest);
  const std::string verified = "verified: 1.4.0 -> " + std::string(kUrl) + "\nkey id: " + id +
                               "\npayload: " + std::to_string(fs::file_size(payload)) +
                               " bytes, sha256 " + *digest + ", unpacks as the updater will\n";
  const Outcome local = run({"verify", "--manifest", manifest.string(), "--payload",
                             payload.string(), "--public-key", public_key});
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.out, verified);

  // The payload changed by one byte after signing.
  const fs::path changed = root.dir() / "changed.zip";
  std::string bytes = read_file(payload);
  // Flips one bit and keeps the length, so the size cannot give the change away. In a ZIP the name
  // of the first entry begins at offset 30, after the fixed part of its header; the digest has to
  // catch the change before the archive is unpacked.
  bytes[30] ^= 0x01;
  write_file(changed, bytes);
  const auto changed_digest = sha256_hex_of_file(changed);
  ASSERT_TRUE(changed_digest);
  const std::string mismatch = "vexmo-release: sha256 mismatch: manifest says " + *digest +
                               ", payload is " + *changed_digest + "\n";
  const Outcome refused = run({"verify", "--manifest", manifest.string(), "--payload",
                               changed.string(), "--public-key", public_key});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, mismatch);

  // The same from a live host, through the updater's HTTPS client.
  const test::TestPki pki = test::make_test_pki();
  // The handler below captures these variables by reference, so the test can change what is served
  // without a new server. They are declared before it and therefore destroyed after it, which
  // keeps the references valid for as long as it runs.
  std::atomic<bool> serve_changed = false;
  std::string served_manifest;
  test::TlsServer server(pki, [&](const std::string& path) {
    test::Response response;
    if (path == "/resolve/manifest.json") {
      response.body = served_manifest;
    } else if (path == "/payloads/vexmo-1.4.0.zip") {
      response.body_file = serve_changed ? changed : payload;
    } else {
      // Any other path gets a 404, so a client that asked for the wrong address would fail and not
      // be given something by chance.
      response.status = 404;
    }
    return response;
  });
  // The address has to come from the running server, so the release can be signed only after the
  // start, and the handler's manifest is filled in after that.
  const std::string live_url = "https://" + server.host() + "/payloads/vexmo-1.4.0.zip";
  const fs::path live_manifest = root.dir() / "live.json";
  // Packs the same plugin again at the same path. As pack is deterministic the payload has the
  // same bytes, and the digest taken at the top of the test still holds in the checks below.
  make_release(secret, live_url, server.host(), payload, live_manifest);
  served_manifest = read_file(live_manifest);
  const fs::path roots = root.dir() / "ca.pem";
  write_file(roots, pki.ca_pem);
  // --trust-roots and its value have to stay the last two words, because the last part of the test
  // cuts them off.
  const std::vector<std::string> fetch{"verify",      "--fetch",       "--host",
                                       server.host(), "--other-host",  "--public-key",
                                       public_key,    "--trust-roots", roots.string()};
  const Outcome live = run(fetch);
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_EQ(live.out, "verified: 1.4.0 -> " + live_url + "\nkey id: " + id +
                          "\npayload: " + std::to_string(fs::file_size(payload)) +
                          " bytes, sha256 " + *digest + ", unpacks as the updater will\n");
  // The byte count in the updater's log shows that the payload really came over the connection and
  // was not taken from the local file.
  EXPECT_NE(live.err.find("] downloaded " + std::to_string(fs::file_size(payload)) + " bytes\n"),
            std::string::npos)
      << live.err;

  // Only the payload is exchanged; the manifest served stays the good one. Its signature therefore
  // verifies, and the refusal comes from the digest of what was downloaded.
  serve_changed = true;
  const Outcome live_changed = run(fetch);
  EXPECT_EQ(live_changed.status, 1);
  EXPECT_EQ(live_changed.out, "");
  EXPECT_TRUE(live_changed.err.ends_with(mismatch)) << live_changed.err;

  // Without the test CA the build's own roots apply, and they do not know it.
  std::vector<std::string> build_roots = fetch;
  build_roots.resize(build_roots.size() - 2);
  const Outcome untrusted = run(build_roots);
  EXPECT_EQ(untrusted.status, 1);
  // Only the beginning is compared, since the reason that follows is not the tool's own wording.
  EXPECT_TRUE(untrusted.err.starts_with("vexmo-release: manifest fetch failed: ")) << untrusted.err;
}

// The tree listing: printed for a payload or a folder as an outside script writes it, signed
// as `tree`, and checked by verify against the payload it names.
TEST_F(ReleaseTool, TreePrintsTheListingThatSignSignsAndVerifyChecks) {
  const fs::path plugin = make_plugin();
  const fs::path payload = root.dir() / "payload.zip";
  ASSERT_EQ(run({"pack", plugin.string(), "--version", "1.4.0", "-o", payload.string()}).status, 0);
  // Taken before the folder is changed further down, so it also serves as the expected listing
  // after the host's module has been added.
  const std::string listing = listing_by_hand(plugin);
  // Both have to give the same text although the archive holds the files under a com.vexmo.resolve
  // folder: the paths in a listing are relative to the plugin folder itself.
  for (const fs::path& given : {payload, plugin}) {
    SCOPED_TRACE(given);
    const Outcome tree = run({"tree", given.string()});
    EXPECT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(tree.out, listing);
    EXPECT_EQ(tree.err, "");
  }
  // The host's module is the installation's own, not the vendor's.
  write_file(plugin / "WorkflowIntegration.node", "host");
  EXPECT_EQ(run({"tree", plugin.string()}).out, listing);

  // Comes after the checks that need a listing, because from here on the folder has none. A link
  // fits neither the "F" nor the "D" line.
  fs::create_symlink("main.js", plugin / "lib/link.js");
  expect_refused(run({"tree", plugin.string()}),
                 "the plugin folder has no tree listing: lib/link.js is a symbolic link");
  expect_refused(run({"tree", (root.dir() / "missing").string()}),
                 "reading " + (root.dir() / "missing").string() + ": No such file or directory");

  // A manifest whose tree is not the payload's, though its digest is.
  const auto digest = sha256_hex_of_file(payload);
  ASSERT_TRUE(digest);
  const test::TestKey key = test::make_test_key();
  // Has the length and the digits of a SHA-256, so the manifest is well formed and the refusal has
  // to come from the comparison with the payload's real listing.
  const std::string wrong(64, '0');
  // Signed by a test helper, because sign computes the tree from the payload itself and would not
  // write a wrong one.
  write_file(root.dir() / "manifest.json",
             test::sign_manifest(key, R"({"version":"1.4.0","url":")" + std::string(kUrl) +
                                          R"(","sha256":")" + *digest + R"(","tree":")" + wrong +
                                          R"("})"));
  const Outcome mismatch =
      run({"verify", "--public-key", key.public_key_base64, "--manifest",
           (root.dir() / "manifest.json").string(), "--payload", payload.string()});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.out, "");
  // The log line shows the order of the checks: the payload's digest is confirmed first, and only
  // then is the folder inside it listed and compared.
  EXPECT_TRUE(mismatch.err.ends_with(
      "] payload digest verified: " + *digest + "\nvexmo-release: tree mismatch: manifest says " +
      wrong + ", the payload's plugin folder lists as " + test::sha256_hex(listing) + "\n"))
      << mismatch.err;
}

// For each version the host may be serving, runs both sign --live and verify --manifest with
// --fetch on the same 1.4.0 release. The two have to come to the same verdict and differ only in
// how they name the release.
TEST_F(ReleaseTool, ALiveLookRefusesAReleaseNotNewerThanWhatTheHostServes) {
  const fs::path secret = root.dir() / "release.key";
  // Puts the key made by keygen into the form that the test helpers sign with. The manifests
  // served are then signed by the same key as the release, and the live look accepts their
  // signature.
  test::TestKey key{.public_key_base64 = make_key(secret)};
  const std::string secret_bytes = decode_base64(read_file(secret).substr(0, 88));
  // The copy below writes as many bytes as it is given into an array of fixed size, so the lengths
  // have to match before it starts.
  ASSERT_EQ(secret_bytes.size(), key.secret.size());
  std::copy(secret_bytes.begin(), secret_bytes.end(), key.secret.begin());

  const test::TestPki pki = test::make_test_pki();
  std::optional<std::string> served;  // nothing: no manifest published yet
  test::TlsServer server(pki, [&](const std::string& path) {
    test::Response response;
    if (path == "/resolve/manifest.json" && served) {
      response.body = *served;
    } else {
      // Covers the payload's address as well as a manifest that is not published yet. Cases that
      // are expected to succeed do so although the payload could not be downloaded: with
      // --manifest the live look needs only the manifest.
      response.status = 404;
    }
    return response;
  });
  const fs::path roots = root.dir() / "ca.pem";
  write_file(roots, pki.ca_pem);
  const std::string url = "https://" + server.host() + "/payloads/vexmo-1.4.0.zip";
  const std::string live = "https://" + server.host() + "/resolve/manifest.json";
  const fs::path payload = root.dir() / "payload.zip", manifest = root.dir() / "manifest.json";
  make_release(secret, url, server.host(), payload, manifest);
  const std::string id = expected_key_id(decode_base64(key.public_key_base64));

  // Versions are compared part by part as numbers, missing parts counting as zero: 1.4 equals
  // 1.4.0, and 1.10.0 is above 1.4.0 because 10 is more than 4, although it sorts before it as
  // text.
  const struct {
    std::string name;
    std::optional<std::string> served_version;
    std::string refusal;  // after "--version 1.4.0" or "version 1.4.0 of FILE"; empty: newer
  } cases[] = {
      {"older", "1.3.0", ""},
      {"older, fewer parts", "1.3", ""},
      {"the same", "1.4.0", " is not newer than 1.4.0"},
      {"the same, written shorter", "1.4", " is not newer than 1.4"},
      {"newer by numbers, not by text", "1.10.0", " is not newer than 1.10.0"},
      {"nothing published", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case served, so that the case without a version really gets a 404.
    served.reset();
    if (c.served_version) {
      served =
          test::sign_manifest(key, R"({"version":")" + *c.served_version + R"(","url":")" + url +
                                       R"(","sha256":")" + std::string(64, '0') + R"("})");
    }
    const std::string not_newer =
        ", which " + live +
        " serves now; updaters that installed it would stay on it, calling themselves up to date "
        "\u2014 give a higher version\n";
    // Ends just before the name of the option to leave out, which is --live for sign and --fetch
    // for verify.
    const std::string nothing =
        "reading what " + live + " serves now: manifest fetch failed: " + live +
        " returned HTTP status 404 \u2014 for a first release, with nothing published yet, leave "
        "out ";

    const fs::path signed_manifest = root.dir() / "signed.json";
    // Otherwise the manifest signed in an earlier case would still be there when a refused case
    // checks that none was written.
    fs::remove(signed_manifest);
    const Outcome sign =
        run({"sign", "--secret-key", secret.string(), "--version", "1.4.0", "--url", url,
             "--payload", payload.string(), "--host", server.host(), "--other-host", "--other-key",
             "--live", "--trust-roots", roots.string(), "-o", signed_manifest.string()});
    const Outcome verify = run({"verify", "--manifest", manifest.string(), "--fetch", "--host",
                                server.host(), "--other-host", "--public-key",
                                key.public_key_base64, "--trust-roots", roots.string()});
    // Three outcomes: nothing is published and the look itself fails, the release is newer than
    // the served one, or it is not. Only the second gives status 0.
    if (!c.served_version) {
      EXPECT_EQ(sign.status, 1);
      EXPECT_EQ(sign.err, "vexmo-release: " + nothing + "--live\n");
      EXPECT_EQ(verify.status, 1);
      EXPECT_EQ(verify.err, "vexmo-release: " + nothing + "--fetch\n");
    } else if (c.refusal.empty()) {
      const std::string newer = "newer than " + *c.served_version + ", which " + live +
                                " serves now (signed by key id " + id + ")\n";
      EXPECT_EQ(sign.status, 0) << sign.err;
      EXPECT_TRUE(sign.out.starts_with("signed 1.4.0 with key id " + id + "\n" + newer))
          << sign.out;
      EXPECT_EQ(verify.status, 0) << verify.err;
      // The whole output is compared here, so it also shows that no payload line is printed when
      // no payload was given.
      EXPECT_EQ(verify.out, "verified: 1.4.0 -> " + url + "\nkey id: " + id + "\n" + newer);
    } else {
      EXPECT_EQ(sign.status, 1);
      EXPECT_EQ(sign.err, "vexmo-release: --version 1.4.0" + c.refusal + not_newer);
      // The look at the host has to come before the manifest is written, so that a release nobody
      // would update to leaves no file ready for upload.
      EXPECT_FALSE(fs::exists(signed_manifest));
      EXPECT_EQ(verify.status, 1);
      EXPECT_EQ(verify.err,
                "vexmo-release: version 1.4.0 of " + manifest.string() + c.refusal + not_newer);
    }
  }
}

TEST_F(ReleaseTool, VersionNamesTheHostAndKeysItWasBuiltWith) {
  std::string ids;
  // Builds the expected lines from the same build setting that the tool was compiled with, so the
  // test holds for any list of keys, including an empty one.
  for (const auto key : std::views::split(build::manifest_public_key, ',')) {
    // A doubled or trailing comma gives an empty piece, which is no key and gets no line.
    if (key.empty()) continue;
    ids += "key id: " + expected_key_id(decode_base64(std::string(key.begin(), key.end()))) + "\n";
  }
  if (ids.empty()) ids = "key id: (none: built without VEXMO_MANIFEST_PUBLIC_KEY)\n";
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out, "vexmo-release " VEXMO_RELEASE_VERSION "\ndownload host: " +
                             std::string(build::download_host) + "\n" + ids);
}

// sign --rollout-hours publishes the release now over that window, --expires-in sets the expiry;
// verify shows both, warns when the expiry is near and refuses a manifest past it. A key list
// verifies a manifest signed by any of its keys and names that key.
TEST_F(ReleaseTool, SignsAScheduleAndVerifyReportsIt) {
  const fs::path secret = root.dir() / "release.key";
  const std::string public_key = make_key(secret);
  const std::string id = expected_key_id(decode_base64(public_key));
  const fs::path payload = root.dir() / "payload.zip", manifest = root.dir() / "manifest.json";
  ASSERT_EQ(
      run({"pack", make_plugin().string(), "--version", "1.4.0", "-o", payload.string()}).status,
      0);
  const std::vector<std::string> sign_args{
      "sign",           "--secret-key", secret.string(),    "--version",
      "1.4.0",          "--url",        std::string(kUrl),  "--payload",
      payload.string(), "--host",       std::string(kHost), "--other-key"};
  // Returns a new list each time, so the options of one case do not reach the next. Some of the
  // calls below add no -o, and sign then writes the manifest to standard output.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = sign_args;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // A manifest names whole seconds. Without rounding down, a release signed within the same second
  // would seem to have been published before the test began.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const Outcome sign =
      run(with({"--rollout-hours", "48", "--expires-in", "3", "-o", manifest.string()}));
  ASSERT_EQ(sign.status, 0) << sign.err;
  const auto release = verify_manifest(read_file(manifest), public_key);
  ASSERT_TRUE(release) << release.error().message();
  ASSERT_TRUE(release->published && release->expires);
  EXPECT_GE(*release->published, before);
  // The tool reads the clock itself, so the exact second is not known here. A minute leaves room
  // for a slow machine.
  EXPECT_LE(*release->published, before + std::chrono::seconds(60));
  EXPECT_EQ(release->rollout_hours, 48);
  // Both times are counted from the same instant, so the difference is three days to the second.
  EXPECT_EQ(*release->expires, *release->published + std::chrono::days(3));
  const std::string published = utc_time_text(*release->published);
  // Built from the times the manifest really holds. With three days left the warning has to
  // appear, and right after publication the share of the 48 hours that has passed is still 0%.
  const std::string schedule =
      "rollout: over 48 hours, from " + published + " to " +
      utc_time_text(*release->published + std::chrono::hours(48)) +
      "; the turn of 0% of Macs has come\nexpires: " + utc_time_text(*release->expires) +
      " (in 3 days)\nwarning: fewer than seven days left; sign the release again and publish the "
      "new manifest before it expires\n";
  EXPECT_TRUE(sign.out.ends_with("/resolve/manifest.json\n" + schedule)) << sign.out;
  const std::string signed_text =
      decode_base64(nlohmann::json::parse(read_file(manifest)).at("payload").get<std::string>());
  // Fixes the place of the schedule in the signed text, between the URL and digest in front and
  // the tree at the end, and shows that the hours are written as a string and not as a JSON
  // number.
  EXPECT_TRUE(signed_text.ends_with(R"(","published":")" + published +
                                    R"(","rollout_hours":"48","expires":")" +
                                    utc_time_text(*release->expires) + R"(","tree":")" +
                                    tree_by_hand(root.dir() / "plugin") + R"("})"))
      << signed_text;

  // This key stands first in the list given to verify but has not signed the manifest. The id
  // expected in the output is that of the second key, the real signer.
  const std::string other_key = make_key(root.dir() / "other.key");
  const std::string other_id = expected_key_id(decode_base64(other_key));
  // A key list with spaces, as the build setting takes it.
  const Outcome verify = run(
      {"verify", "--public-key", other_key + ", " + public_key, "--manifest", manifest.string()});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out,
            "verified: 1.4.0 -> " + std::string(kUrl) + "\nkey id: " + id + "\n" + schedule);

  // The longest window and expiry are taken; a window that outlasts the expiry only when the
  // vendor says the release will be signed again in time.
  const Outcome longest =
      run(with({"--rollout-hours", "720", "--expires-in", "3650", "-o", manifest.string()}));
  ASSERT_EQ(longest.status, 0) << longest.err;
  const auto longest_release = verify_manifest(read_file(manifest), public_key);
  // The two times are optional, so their presence is checked before they are read.
  ASSERT_TRUE(longest_release && longest_release->published);
  EXPECT_EQ(longest_release->rollout_hours, 720);
  EXPECT_EQ(longest_release->expires, *longest_release->published + std::chrono::days(3650));
  // 720 hours are 30 days, so with an expiry after 29 days the last day of the window would find
  // the manifest expired.
  const Outcome outlasting = run(with({"--rollout-hours", "720", "--expires-in", "29"}));
  EXPECT_EQ(outlasting.status, 1);
  EXPECT_TRUE(outlasting.err.starts_with("vexmo-release: the rollout window ends at "))
      << outlasting.err;
  EXPECT_TRUE(outlasting.err.ends_with(
      ": Macs whose turn comes later would find it expired \u2014 give a later --expires-in or "
      "fewer --rollout-hours, or add --will-resign if you will sign it again with sign --resign "
      "(which keeps the window) before it expires\n"))
      << outlasting.err;
  // Here the window ends at the very second of the expiry, and that is accepted.
  EXPECT_EQ(run(with({"--rollout-hours", "720", "--expires-in", "30"})).status, 0);
  EXPECT_EQ(run(with({"--rollout-hours", "720", "--expires-in", "29", "--will-resign"})).status, 0);

  // A manifest past its expiry, signed by a key of the test's own.
  const test::TestKey test_key = test::make_test_key();
  // 30 days after 20 December 9999 lies in the year 10000, which a time with a four-digit year
  // cannot express. The release is signed by a test key, as sign publishes with the current time.
  write_file(root.dir() / "far.json",
             test::sign_manifest(test_key, R"({"version":"1.4.0","url":")" + std::string(kUrl) +
                                               R"(","sha256":"00","published":)"
                                               R"("9999-12-20T00:00:00Z","rollout_hours":"720"})"));
  write_file(
      root.dir() / "expired.json",
      test::sign_manifest(test_key, R"({"version":"1.4.0","url":")" + std::string(kUrl) +
                                        R"(","sha256":"00","expires":"2020-01-01T00:00:00Z"})"));
  // The last rows also show an order. expired.json with foreign keys is refused for its signature
  // and not its expiry, since nothing in an unverified manifest counts; and a list with one
  // unusable key is refused although its other key did sign the manifest.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  } refusals[] = {
      {"rollout of no hours", with({"--rollout-hours", "0"}),
       "--rollout-hours 0 is not a whole number of hours from 1 to 720"},
      {"rollout beyond 30 days", with({"--rollout-hours", "721"}),
       "--rollout-hours 721 is not a whole number of hours from 1 to 720"},
      {"expiry not a number", with({"--expires-in", "7d"}),
       "--expires-in 7d is not a whole number of days from 1 to 3650"},
      {"expiry of no days", with({"--expires-in", "0"}),
       "--expires-in 0 is not a whole number of days from 1 to 3650"},
      {"expiry beyond ten years", with({"--expires-in", "3651"}),
       "--expires-in 3651 is not a whole number of days from 1 to 3650"},
      {"expiry given empty", with({"--expires-in", ""}),
       "--expires-in \"\" is not a whole number of days from 1 to 3650 \u2014 give one, or leave "
       "out "
       "--expires-in"},
      {"rollout given empty", with({"--rollout-hours", ""}),
       "--rollout-hours \"\" is not a whole number of hours from 1 to 720 \u2014 give one, or "
       "leave "
       "out --rollout-hours"},
      {"window past the last time a manifest names",
       {"verify", "--public-key", test_key.public_key_base64, "--manifest",
        (root.dir() / "far.json").string()},
       "manifest malformed: invalid value for field `rollout_hours`, expected a window that ends "
       "by 9999-12-31T23:59:59Z"},
      {"expired",
       {"verify", "--public-key", test_key.public_key_base64, "--manifest",
        (root.dir() / "expired.json").string()},
       "the manifest expired at 2020-01-01T00:00:00Z: updaters refuse to install 1.4.0; sign "
       "the release again"},
      {"signed by neither key",
       {"verify", "--public-key", other_key + "," + public_key, "--manifest",
        (root.dir() / "expired.json").string()},
       "manifest signature did not verify \u2014 expected a signature by key id " + other_id +
           " or " + id + " (--public-key)"},
      {"one key of the list unusable",
       {"verify", "--public-key", public_key + ",AAAA", "--manifest", manifest.string()},
       "--public-key, key 2 of 2, is not a usable Ed25519 public key: it is not 44 characters "
       "of base64 holding 32 bytes"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const Outcome refused = run(r.args);
    expect_refused(refused, r.message);
  }
}

// The expiry at the second: a manifest is refused from the second it names, and the warning
// starts below seven days left, not at them.
TEST_F(ReleaseTool, ExpiryHoldsToTheSecond) {
  // Calls the library behind the verify command directly, because the request carries the time to
  // judge by. Through the command line the real clock would apply, and a single second could not
  // be aimed at.
  const test::TestKey key = test::make_test_key();
  const fs::path manifest = root.dir() / "manifest.json";
  write_file(manifest,
             test::sign_manifest(key, R"({"version":"1.4.0","url":")" + std::string(kUrl) +
                                          R"(","sha256":"00","expires":"2030-01-08T00:00:00Z"})"));
  const UtcTime expires = *parse_utc_time("2030-01-08T00:00:00Z");
  release::VerifyRequest request{};
  request.public_key = key.public_key_base64;
  request.key_source = "--public-key";
  request.host = std::string(kHost);
  request.manifest = manifest;

  // One second before the expiry the release still verifies; at the expiry itself it no longer
  // does. The manifest is thus valid up to, but not including, the second it names.
  request.now = expires - std::chrono::seconds(1);
  const auto before = release::verify_release(request);
  ASSERT_TRUE(before) << before.error();
  request.now = expires;
  const auto at = release::verify_release(request);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error(),
            "the manifest expired at 2030-01-08T00:00:00Z: updaters refuse to install 1.4.0; sign "
            "the release again");

  const std::string warning =
      "warning: fewer than seven days left; sign the release again and publish the new manifest "
      "before it expires\n";
  const std::string expiry_line = "expires: 2030-01-08T00:00:00Z (in 7 days)\n";
  // With exactly seven days left there is no warning.
  EXPECT_EQ(release::schedule_report(before->release, expires - std::chrono::days(7)), expiry_line);
  // One second later 6 days, 23:59:59 remain. The text still says "in 7 days", so a day that has
  // begun counts in full, but the warning is already there.
  EXPECT_EQ(release::schedule_report(before->release,
                                     expires - std::chrono::days(7) + std::chrono::seconds(1)),
            expiry_line + warning);
}

// sign --resign signs the published release again with a new expiry, keeping everything else
// (its window too); the live look takes it as following what the host serves only when it
// expires later.
TEST_F(ReleaseTool, ResignKeepsTheReleaseAndTheLiveLookTakesOnlyALaterExpiry) {
  // Works with two keys, one that signs again and a standby. The manifest on the host is signed
  // now by one and now by the other, to show which key has to be known at which step.
  const fs::path secret = root.dir() / "release.key";
  // The tool's key file is also loaded into the helper's form, so the test itself can sign what
  // the host serves.
  test::TestKey key{.public_key_base64 = make_key(secret)};
  const std::string secret_bytes = decode_base64(read_file(secret).substr(0, 88));
  std::copy(secret_bytes.begin(), secret_bytes.end(), key.secret.begin());
  const fs::path standby = root.dir() / "standby.key";
  test::TestKey standby_key{.public_key_base64 = make_key(standby)};
  const std::string standby_bytes = decode_base64(read_file(standby).substr(0, 88));
  std::copy(standby_bytes.begin(), standby_bytes.end(), standby_key.secret.begin());
  const std::string id = expected_key_id(decode_base64(key.public_key_base64));
  const std::string standby_id = expected_key_id(decode_base64(standby_key.public_key_base64));

  const test::TestPki pki = test::make_test_pki();
  std::string served;
  test::TlsServer server(pki, [&](const std::string& path) {
    test::Response response;
    if (path == "/resolve/manifest.json") {
      response.body = served;
    } else {
      response.status = 404;
    }
    return response;
  });
  const fs::path roots = root.dir() / "ca.pem";
  write_file(roots, pki.ca_pem);
  const std::string live = "https://" + server.host() + "/resolve/manifest.json";
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The release was published a day ago with a window of 720 hours, so the window ends 696 hours,
  // or 29 days, from now. An expiry in 30 days outlasts it and one in a day does not; the cases
  // below rest on this.
  const std::string published = utc_time_text(now - std::chrono::hours(24));
  const std::string served_expiry = utc_time_text(now + std::chrono::days(2));
  const std::string release_text =
      R"({"version":"1.4.0","url":"https://)" + server.host() + R"(/p/1.4.0.zip","sha256":")" +
      std::string(64, 'a') + R"(","notes":"Kept","min_resolve_version":"19.1","published":")" +
      published + R"(","rollout_hours":"720","expires":")" + served_expiry + R"("})";
  // Published signed by the standby: the live look checks with every key of the list.
  served = test::sign_manifest(standby_key, release_text);
  const fs::path live_copy = root.dir() / "live.json", resigned = root.dir() / "resigned.json";
  write_file(live_copy, served);
  // Leaves out --expires-in, which sign requires together with --resign, so that each case can add
  // its own.
  const std::vector<std::string> resign{"sign",        "--secret-key",     secret.string(),
                                        "--resign",    live_copy.string(), "--host",
                                        server.host(), "--other-host",     "--other-key",
                                        "--live",      "--trust-roots",    roots.string()};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = resign;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The signing key is not the standby: only a list holding both reads the live manifest.
  const Outcome one_key = run(with({"--expires-in", "30", "-o", resigned.string()}));
  // The file given to --resign is checked against the signing key before anything else is
  // reported, and it is the standby's signature that fails here.
  expect_refused(one_key, "--resign " + live_copy.string() +
                              ": manifest signature did not verify \u2014 give the manifest you "
                              "signed and published, as sign wrote it");

  served = test::sign_manifest(key, release_text);
  write_file(live_copy, served);
  const Outcome again = run(with({"--expires-in", "30", "-o", resigned.string()}));
  ASSERT_EQ(again.status, 0) << again.err;
  const auto before = verify_manifest(served, key.public_key_base64);
  const auto after = verify_manifest(read_file(resigned), key.public_key_base64);
  ASSERT_TRUE(before && after);
  ASSERT_TRUE(after->expires);
  const std::string new_expiry = utc_time_text(*after->expires);
  // The tool reads the clock after the test did, so the new expiry can be a little later than 30
  // days from `now`, but not earlier.
  EXPECT_GE(*after->expires, now + std::chrono::days(30));
  // Puts the old expiry into a copy of the new release and compares the whole structures. If
  // anything but the expiry had changed, notes or window included, the copy would differ.
  Release kept = *after;
  kept.expires = before->expires;
  EXPECT_EQ(kept, *before);
  // Shared by sign and verify, which both report that the release is the one served now and give
  // the new expiry and the old one.
  const std::string follows = "the release " + live + " serves now (signed by key id " + id +
                              "), signed again: it expires at " + new_expiry + " instead of " +
                              served_expiry + "\n";
  // Compares up to the start of the window, which still has to be the first publication time and
  // not the time of signing again.
  EXPECT_TRUE(again.out.starts_with(
      "signed 1.4.0 again with key id " + id + "\n" + follows + "the payload stays at https://" +
      server.host() + "/p/1.4.0.zip\nupload " + resigned.string() + " to https://" + server.host() +
      "/resolve/manifest.json\nrollout: over 720 "
      "hours, from " +
      published))
      << again.out;
  const Outcome verified = run({"verify", "--manifest", resigned.string(), "--fetch", "--host",
                                server.host(), "--other-host", "--public-key",
                                standby_key.public_key_base64 + ", " + key.public_key_base64,
                                "--trust-roots", roots.string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_TRUE(verified.out.starts_with("verified: 1.4.0 -> https://" + server.host() +
                                       "/p/1.4.0.zip\nkey id: " + id + "\n" + follows))
      << verified.out;

  // Served signed by the standby: the list names it.
  served = test::sign_manifest(standby_key, release_text);
  const Outcome by_standby = run({"verify", "--manifest", resigned.string(), "--fetch", "--host",
                                  server.host(), "--other-host", "--public-key",
                                  standby_key.public_key_base64 + ", " + key.public_key_base64,
                                  "--trust-roots", roots.string()});
  EXPECT_EQ(by_standby.status, 0) << by_standby.err;
  EXPECT_NE(by_standby.out.find("serves now (signed by key id " + standby_id + ")"),
            std::string::npos)
      << by_standby.out;

  // An expiry no later than the served one's does not follow it; the window outlasting it is
  // refused first unless the vendor will sign again.
  served = test::sign_manifest(key, release_text);
  // One day is less than the two the served manifest has left, so clients would gain nothing.
  // --will-resign is needed to come this far, because the window check runs first, as the next run
  // without it shows.
  const Outcome earlier = run(with({"--expires-in", "1", "--will-resign"}));
  expect_refused(earlier, "the release of " + live_copy.string() + " is the release " + live +
                              " serves now (signed by key id " + id +
                              "), but expires no later than it (" + served_expiry +
                              ") \u2014 sign it again with a later --expires-in");
  const Outcome short_window = run(with({"--expires-in", "1"}));
  EXPECT_EQ(short_window.status, 1);
  EXPECT_TRUE(short_window.err.starts_with("vexmo-release: the rollout window ends at "))
      << short_window.err;

  // Signing again copies the release as it stands, so options that would change it are refused and
  // not silently ignored. The expiry is the one value that has to be given anew.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } mistakes[] = {
      {{"sign", "--secret-key", secret.string(), "--resign", live_copy.string()},
       "--expires-in is required"},
      {{"sign", "--secret-key", secret.string(), "--resign", live_copy.string(), "--expires-in",
        "30", "--notes", "New"},
       "--notes does not go with --resign, which signs the release of " + live_copy.string() +
           " again as it stands"},
      {{"sign", "--secret-key", secret.string(), "--resign", live_copy.string(), "--expires-in",
        "30", "--rollout-hours", "1"},
       "--rollout-hours does not go with --resign, which signs the release of " +
           live_copy.string() + " again as it stands"},
  };
  for (const auto& m : mistakes) {
    SCOPED_TRACE(m.message);
    expect_refused(run(m.args), m.message);
  }
}

// Starts from one good payload and one good key, and each case gets one thing wrong: the version,
// the URL, the host, the key or the key file's protection. In each case sign has to give the exact
// reason and write no manifest.
TEST_F(ReleaseTool, SignRefusesAReleaseEveryClientWouldRefuse) {
  const fs::path secret = root.dir() / "release.key";
  make_key(secret);
  const fs::path payload = root.dir() / "payload.zip";
  ASSERT_EQ(
      run({"pack", make_plugin().string(), "--version", "1.4.0", "-o", payload.string()}).status,
      0);
  const fs::path damaged_key = root.dir() / "damaged.key";
  std::string key_text = read_file(secret);
  // Picks a letter that differs from the one there. The text stays valid base64 of the right
  // length, but the change falls into the seed, which then no longer belongs to the public key
  // stored in the second half.
  key_text[10] = key_text[10] == 'A' ? 'B' : 'A';
  write_file(damaged_key, key_text);
  // With mode 0600 the file passes as guarded, so the refusal has to be about the key itself.
  fs::permissions(damaged_key, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path missing = root.dir() / "missing.zip";
  // Copies of the good key that are not guarded as a secret.
  const auto exposed_key = [&](const std::string& name, fs::perms mode) {
    const fs::path copy = root.dir() / name;
    write_file(copy, read_file(secret));
    fs::permissions(copy, mode);
    return copy;
  };
  // The modes differ in one respect each: 0644 lets the group and others read, 0620 lets the group
  // write, and 0640 lets the group read. The fourth copy has the right mode, so that only its
  // owner can be wrong.
  const fs::path readable_key = exposed_key("readable.key", static_cast<fs::perms>(0644));
  const fs::path writable_key = exposed_key("writable.key", static_cast<fs::perms>(0620));
  const fs::path group_key = exposed_key("group.key", static_cast<fs::perms>(0640));
  const fs::path foreign_key = exposed_key("foreign.key", static_cast<fs::perms>(0600));
  // Giving a file to another user takes privileges. Without them the file stays the user's own,
  // the case gets an empty message, and the loop passes it over.
  const bool can_chown = ::chown(foreign_key.c_str(), 4242, 4242) == 0;
  const std::string build_host(build::download_host);
  const std::string host_alone =
      " \u2014 give the host name alone, for example download.example.com";
  const std::string id =
      expected_key_id(decode_base64(read_file(secret.string() + ".pub").substr(0, 44)));
  // Collects the ids of the keys built into the tool, separated by ", ". The message below looks
  // for a comma to tell one id from several.
  std::string built_in_ids;
  for (const auto key : std::views::split(build::manifest_public_key, ',')) {
    if (key.empty()) continue;
    const std::string text(key.begin(), key.end());
    built_in_ids += (built_in_ids.empty() ? "" : ", ") + expected_key_id(decode_base64(text));
  }
  // The wording depends on the build: no key built in, one key ("the key id") or several ("a key
  // id"). Working it out from the build settings lets the test pass with any of them.
  const std::string not_built_in =
      built_in_ids.empty()
          ? secret.string() + " has key id " + id +
                ", and this vexmo-release was built without VEXMO_MANIFEST_PUBLIC_KEY \u2014 "
                "build it with the public key of " +
                secret.string() + ", or add --other-key if your updaters are built with key id " +
                id
          : secret.string() + " has key id " + id + ", not " +
                (built_in_ids.find(',') == std::string::npos ? "the key id " : "a key id ") +
                built_in_ids +
                " this vexmo-release was built with, so its updaters would refuse the release "
                "\u2014 sign with that key, or add --other-key if your updaters are built with "
                "key id " +
                id;

  // The last three members have defaults, so most cases name only what they are about. A case that
  // leaves the host empty gives no --host at all, and sign then judges the URL by the host it was
  // built for.
  const struct {
    std::string name, version, url;
    fs::path payload, key;
    std::string message;
    std::optional<std::string> host = std::string(kHost);  // nothing: the build's own
    bool other_host = true;  // --other-host given along with a --host that is not the build's
    bool other_key = true;   // --other-key given: the test keys are not the build's
  } cases[] = {
      {"payload of another version", "1.5.0", "https://download.vexmo.invalid/1.5.0.zip", payload,
       secret,
       "payload is not a Vexmo plugin folder: manifest.xml version disagrees with the release "
       "manifest (1.5.0)"},
      {"plain http", "1.4.0", "http://download.vexmo.invalid/1.4.0.zip", payload, secret,
       "--url http://download.vexmo.invalid/1.4.0.zip is not an https://HOST/... address; "
       "clients would refuse it"},
      {"no path after the host", "1.4.0", "https://download.vexmo.invalid", payload, secret,
       "--url https://download.vexmo.invalid is not under https://download.vexmo.invalid/ "
       "\u2014 clients built for download.vexmo.invalid would refuse it"},
      {"space in the URL", "1.4.0", "https://download.vexmo.invalid/vexmo 1.4.0.zip", payload,
       secret,
       "--url https://download.vexmo.invalid/vexmo 1.4.0.zip is not a URL clients can fetch "
       "(libcurl: Bad path)"},
      {"control byte in the URL", "1.4.0", "https://download.vexmo.invalid/1.4.0\x01.zip", payload,
       secret,
       "--url https://download.vexmo.invalid/1.4.0\x01.zip is not a URL clients can fetch "
       "(libcurl: Bad path)"},
      {"fragment", "1.4.0", std::string(kUrl) + "#latest", payload, secret,
       "--url " + std::string(kUrl) + "#latest has a fragment (#); clients would not send it"},
      {"user in the URL", "1.4.0", "https://vendor@download.vexmo.invalid/1.4.0.zip", payload,
       secret,
       "--url https://vendor@download.vexmo.invalid/1.4.0.zip names a user; clients would refuse "
       "it"},
      {"dot segments", "1.4.0", "https://download.vexmo.invalid/old/../1.4.0.zip", payload, secret,
       "--url https://download.vexmo.invalid/old/../1.4.0.zip is fetched by clients as "
       "https://download.vexmo.invalid/1.4.0.zip"},
      {"leading letter", "v1.4.0", std::string(kUrl), payload, secret,
       "--version v1.4.0 is not dot-separated decimal numbers; clients would read it as 0.4.0"},
      {"pre-release tag", "1.4.0-beta", std::string(kUrl), payload, secret,
       "--version 1.4.0-beta is not dot-separated decimal numbers; clients would read it as "
       "1.4.0"},
      {"URL naming no file", "1.4.0", "https://download.vexmo.invalid/", payload, secret,
       "--url https://download.vexmo.invalid/ names no file \u2014 give the payload's own path, "
       "for example https://download.vexmo.invalid/resolve/vexmo-1.4.0.zip"},
      {"URL naming a folder", "1.4.0", "https://download.vexmo.invalid/resolve/", payload, secret,
       "--url https://download.vexmo.invalid/resolve/ names no file \u2014 give the payload's own "
       "path, for example https://download.vexmo.invalid/resolve/vexmo-1.4.0.zip"},
      {"leading zero", "2024.01.15", std::string(kUrl), payload, secret,
       "--version 2024.01.15 has a leading zero in 01; clients would read it as 2024.1.15 "
       "\u2014 write 2024.1.15"},
      {"host typed as a URL", "1.4.0", std::string(kUrl), payload, secret,
       "--host https://download.vexmo.invalid/ is a URL" + host_alone,
       "https://download.vexmo.invalid/"},
      {"host with a user", "1.4.0", std::string(kUrl), payload, secret,
       "--host vendor@download.vexmo.invalid names a user" + host_alone,
       "vendor@download.vexmo.invalid"},
      {"host with a path", "1.4.0", std::string(kUrl), payload, secret,
       "--host download.vexmo.invalid/resolve has a path" + host_alone,
       "download.vexmo.invalid/resolve"},
      {"host with a port", "1.4.0", std::string(kUrl), payload, secret,
       "--host download.vexmo.invalid:8443 has a port; updaters always use 443" + host_alone +
           " (a port goes only with 127.0.0.1 or localhost, for a rehearsal against a test server)",
       "download.vexmo.invalid:8443"},
      {"host in upper case", "1.4.0", std::string(kUrl), payload, secret,
       "--host Download.Vexmo.INVALID has upper case; updaters are built with the host in lower "
       "case \u2014 give download.vexmo.invalid",
       "Download.Vexmo.INVALID"},
      {"host with a trailing dot", "1.4.0", std::string(kUrl), payload, secret,
       "--host download.vexmo.invalid. ends in a dot, which clients would not match \u2014 give "
       "download.vexmo.invalid",
       "download.vexmo.invalid."},
      {"host that is no DNS name", "1.4.0", std::string(kUrl), payload, secret,
       "--host download_vexmo.invalid is not a DNS host name" + host_alone,
       "download_vexmo.invalid"},
      {"host label ending in a hyphen", "1.4.0", std::string(kUrl), payload, secret,
       "--host download-.vexmo.invalid is not a DNS host name" + host_alone,
       "download-.vexmo.invalid"},
      {"host label beginning with a hyphen", "1.4.0", std::string(kUrl), payload, secret,
       "--host -download.vexmo.invalid is not a DNS host name" + host_alone,
       "-download.vexmo.invalid"},
      {"public key file as the secret key", "1.4.0", std::string(kUrl), payload,
       secret.string() + ".pub",
       secret.string() + ".pub is a public key (key id " + id +
           "), not a secret key \u2014 give the secret key file, the one keygen wrote without "
           ".pub"},
      {"key this build does not hold", "1.4.0", std::string(kUrl), payload, secret, not_built_in,
       std::string(kHost), true, false},
      {"other host not confirmed", "1.4.0", "https://updates.example.com/1.4.0.zip", payload,
       secret,
       "--host updates.example.com is not " + build_host +
           ", the host this vexmo-release was built with, so every updater built from this tree "
           "would refuse the release; add --other-host if your updaters are built for "
           "updates.example.com",
       "updates.example.com", false},
      {"damaged secret key", "1.4.0", std::string(kUrl), payload, damaged_key,
       damaged_key.string() + " is not a vexmo-release secret key"},
      {"missing payload", "1.4.0", std::string(kUrl), missing, secret,
       "reading " + missing.string() + ": No such file or directory"},
      {"URL on another host than the build's", "1.4.0", "https://elsewhere.invalid/1.4.0.zip",
       payload, secret,
       "--url https://elsewhere.invalid/1.4.0.zip is not under https://" + build_host +
           "/ \u2014 clients built for " + build_host + " would refuse it",
       std::nullopt},
      {"URL on another host than --host", "1.4.0", std::string(kUrl), payload, secret,
       "--url " + std::string(kUrl) +
           " is not under https://updates.example.com/ \u2014 clients built for "
           "updates.example.com would refuse it",
       "updates.example.com"},
      {"host spelt with a port", "1.4.0", "https://download.vexmo.invalid:443/1.4.0.zip", payload,
       secret,
       "--url https://download.vexmo.invalid:443/1.4.0.zip is not under "
       "https://download.vexmo.invalid/ \u2014 clients built for download.vexmo.invalid would "
       "refuse it"},
      {"secret key readable by others", "1.4.0", std::string(kUrl), payload, readable_key,
       readable_key.string() + ": secret key is readable by others \u2014 chmod 600 " +
           readable_key.string()},
      {"secret key writable by its group", "1.4.0", std::string(kUrl), payload, writable_key,
       writable_key.string() + ": secret key is writable by others \u2014 chmod 600 " +
           writable_key.string()},
      {"secret key readable by its group", "1.4.0", std::string(kUrl), payload, group_key,
       group_key.string() + ": secret key is readable by others \u2014 chmod 600 " +
           group_key.string()},
      {"secret key of another user", "1.4.0", std::string(kUrl), payload, foreign_key,
       can_chown ? foreign_key.string() +
                       ": secret key is owned by another user (uid 4242) "
                       "\u2014 chown " +
                       std::to_string(::geteuid()) + " " + foreign_key.string()
                 : ""},
      {"secret key behind a symbolic link", "1.4.0", std::string(kUrl), payload,
       root.dir() / "link.key",
       (root.dir() / "link.key").string() +
           " is a symbolic link; a secret key is read only from the file itself, never through "
           "a link \u2014 give --secret-key " +
           secret.string()},
  };
  // The table needs only the path of the link, so the link itself can be made here, before the
  // first case runs.
  fs::create_symlink(secret, root.dir() / "link.key");
  for (const auto& c : cases) {
    if (c.message.empty()) continue;  // needs root
    SCOPED_TRACE(c.name);
    const fs::path manifest = root.dir() / "manifest.json";
    std::vector<std::string> args{
        "sign", "--secret-key", c.key.string(),     "--version", c.version,        "--url",
        c.url,  "--payload",    c.payload.string(), "-o",        manifest.string()};
    if (c.host) args.insert(args.end(), {"--host", *c.host});
    // Passed only where the host really differs from the build's and the case does not set out to
    // forget it. Without it a case about, say, a host with a path could be refused for not being
    // the build's host instead.
    if (c.host && *c.host != build_host && c.other_host) args.push_back("--other-host");
    if (c.other_key) args.push_back("--other-key");
    const Outcome sign = run(args);
    expect_refused(sign, c.message);
    // Nothing that clients would refuse may be left ready for upload.
    EXPECT_FALSE(fs::exists(manifest));
  }

  // The payload is unpacked in a scratch folder under TMPDIR, which others must not be able to
  // change.
  for (const auto mode : {fs::perms::all, static_cast<fs::perms>(0770)}) {
    const fs::path scratch = root.dir() / "scratch";
    fs::create_directory(scratch);
    // Set after the folder has been made, because the mode given at creation is reduced by the
    // umask: on a usual system the folder would not be writable by others at all. The two rounds
    // cover everyone and the group alone.
    fs::permissions(scratch, mode);
    SCOPED_TRACE(static_cast<int>(mode));
    // The second list puts TMPDIR into the child's environment only, so the test process and later
    // runs keep their own.
    const Outcome sign = run(
        {"sign", "--secret-key", secret.string(), "--version", "1.4.0", "--url", std::string(kUrl),
         "--payload", payload.string(), "--host", std::string(kHost), "--other-key"},
        {"TMPDIR=" + scratch.string()});
    EXPECT_EQ(sign.status, 1);
    EXPECT_EQ(sign.err,
              "vexmo-release: the folder for scratch files will not do: " + scratch.string() +
                  " is writable by others \u2014 set TMPDIR to a folder only you can "
                  "write, for example mkdir -m 700 ~/tmp and TMPDIR=~/tmp\n");
    // Clears the way for the next mode. fs::remove deletes only an empty folder and throws
    // otherwise, so the test would also notice files left there by the refused run.
    fs::remove(scratch);
  }
}

TEST_F(ReleaseTool, CommandLineMistakesAreOneLineErrorsAndHelpGoesToStandardOutput) {
  // The names in these cases, such as a.json or k, belong to no file made here. The messages are
  // about the options alone, so the command line has to be judged before any file is opened.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } mistakes[] = {
      {{}, "no command given; see vexmo-release --help"},
      {{"publish"}, "unknown command publish; see vexmo-release --help"},
      {{"pack", "plugin", "-o", "payload.zip"}, "--version is required"},
      {{"pack", "--version", "1", "--version", "2"}, "--version given twice"},
      {{"keygen", "--secret-key"}, "--secret-key needs a value"},
      {{"sign", "--colour", "red"}, "unknown option --colour for sign"},
      {{"sign", "--version", "1.4.0"}, "--secret-key is required"},
      {{"verify", "--public-key", "key", "a.json"}, "unexpected argument a.json for verify"},
      {{"verify", "--public-key", "key"}, "give --manifest FILE or --fetch"},
      {{"verify", "--fetch", "--payload", "a.zip"},
       "--payload goes with --manifest; --fetch downloads the payload"},
      {{"verify", "--manifest", "a.json", "--trust-roots", "ca.pem"},
       "--trust-roots needs --fetch"},
      {{"sign", "--secret-key", "k", "--version", "1", "--url", "u", "--payload", "p",
        "--trust-roots", "ca.pem"},
       "--trust-roots needs --live"},
      {{"sign", "--secret-key", "k", "--version", "1", "--url", "u", "--payload", "p",
        "--other-host"},
       "--other-host needs --host"},
  };
  for (const auto& m : mistakes) {
    SCOPED_TRACE(m.message);
    const Outcome mistake = run(m.args);
    expect_refused(mistake, m.message);
  }
  // Help is expected even after other options and when the command is incomplete, as in the last
  // case, where verify has neither a manifest nor --fetch.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"keygen", "--help"},
                                               {"public-key", "--help"},
                                               {"pack", "--help"},
                                               {"sign", "-h"},
                                               {"verify", "--public-key", "key", "--help"}}) {
    SCOPED_TRACE(args.front());
    const Outcome help = run(args);
    EXPECT_EQ(help.status, 0);
    // Help that was asked for is a result and not an error: it goes to standard output with status
    // 0, where it can be piped into a pager. Only its beginning is compared, so its text can grow.
    EXPECT_TRUE(help.out.starts_with("usage: vexmo-release")) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

}  // namespace
}  // namespace vexmo
