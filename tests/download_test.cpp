#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "install/install.h"
#include "install/payload_writer.h"
#include "support/failing_allocations.h"
#include "support/file_size_limit.h"
#include "support/signing.h"
#include "support/test_root.h"
#include "support/time_limits.h"
#include "support/tls_server.h"

namespace vexmo {
namespace {

using test::Response;
using test::TlsServer;

constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kMovedDigest =  // of "moved"
    "5edd1832df25e2f1a72585c0ee55c1e585e7f4902eb1d15f7abf1c71c1b296ae";
constexpr std::string_view kVexmoDigest =  // of "vexmo"
    "d99e9e7a162bbcfce29637327c7580dd609c67ac2e657755c763814ec76a294f";
constexpr std::string_view kCeilingOfZerosDigest =  // of 268,435,456 zero bytes
    "a6d72ac7690f53be6ae46ba88506bd97302a093f7108472bd9efc3cefda06484";
constexpr std::string_view kTooLarge = "payload larger than the 268435456 byte ceiling";

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Response answer(std::string body, int status = 200, Fields fields = {}) {
  Response response;
  response.status = status;
  response.headers = std::move(fields);
  response.body = std::move(body);
  return response;
}

// The given fields only, with no Content-Length of the server's own.
Response answer_with_fields(Fields fields, std::string body) {
  Response response = answer(std::move(body), 200, std::move(fields));
  response.content_length = false;
  return response;
}

Response answer_from_file(std::filesystem::path body, Fields fields = {}, bool length = true) {
  Response response = answer({}, 200, std::move(fields));
  response.body_file = std::move(body);
  response.content_length = length;
  return response;
}

template <typename T>
std::string outcome(const std::expected<T, InstallError>& result) {
  return result ? std::string("succeeded") : result.error().message();
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    settings().trust_roots_pem = pki_.ca_pem;
    staging_ = std::move(prepare_staging(settings()).value());
  }

  // Answers every request with `response` and makes the server the download host.
  void serve(Response response) {
    server_ = std::make_unique<TlsServer>(
        pki_, [response = std::move(response)](const std::string&) { return response; });
    settings().download_host = server_->host();
  }

  Settings& settings() { return root_.settings; }
  [[nodiscard]] TlsServer& server() { return *server_; }
  [[nodiscard]] std::string url() const {
    return "https://" + root_.settings.download_host + "/resolve/1.4.0.zip";
  }
  [[nodiscard]] std::filesystem::path payload() const { return payload_path(root_.settings); }
  [[nodiscard]] std::string log() const { return test::read_file(root_.settings.log_file); }
  [[nodiscard]] const std::filesystem::path& root_dir() const { return root_.dir(); }

  // A file of `size` zero bytes that takes no room on disk.
  [[nodiscard]] std::filesystem::path zeros(std::uintmax_t size) const {
    const auto path = root_.dir() / "zeros.bin";
    test::write_file(path, "");
    std::filesystem::resize_file(path, size);
    return path;
  }

 private:
  test::TestRoot root_;
  test::TestPki pki_ = test::make_test_pki();

 protected:
  Staging staging_;
  std::unique_ptr<TlsServer> server_;
};

TEST_F(DownloadTest, RefusesUrlsOutsideTheDownloadHostBeforeSendingAnything) {
  serve(answer("payload"));
  const std::string host = settings().download_host;
  const std::string port = std::to_string(server().port());
  const std::string other_port = server().port() == 443 ? "444" : "443";
  const std::string refused[] = {
      "http://" + host + "/resolve/1.4.0.zip",
      "HTTPS://" + host + "/resolve/1.4.0.zip",
      "https://localhost:" + port + "/resolve/1.4.0.zip",
      "https://" + host + ":443/resolve/1.4.0.zip",
      "https://127.0.0.1:" + other_port + "/resolve/1.4.0.zip",
      "https://user@" + host + "/resolve/1.4.0.zip",
      "https://" + host + "@example.invalid/resolve/1.4.0.zip",
      " https://" + host + "/resolve/1.4.0.zip",
      "https://" + host,
      "",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    EXPECT_EQ(outcome(download_payload(settings(), staging_, url)),
              "download failed: refusing non-Vexmo URL: " + url);
  }
  EXPECT_EQ(server().requests(), 0);
  EXPECT_FALSE(std::filesystem::exists(payload()));
}

TEST_F(DownloadTest, UrlEqualToThePrefixIsRequested) {
  serve(answer("payload"));
  const auto stored =
      download_payload(settings(), staging_, "https://" + settings().download_host + "/");
  EXPECT_EQ(outcome(stored), "succeeded");
  EXPECT_EQ(server().requests(), 1);
  EXPECT_EQ(server().last_request().substr(0, 16), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(test::read_file(payload()), "payload");
}

TEST_F(DownloadTest, StoresTheBodyAndLogsItsSize) {
  serve(answer("abc"));
  const auto stored = download_payload(settings(), staging_, url());
  ASSERT_EQ(outcome(stored), "succeeded");
  EXPECT_EQ(stored->size, 3u);
  EXPECT_EQ(test::read_file(payload()), "abc");
  EXPECT_NE(log().find("] downloaded 3 bytes\n"), std::string::npos) << log();
  EXPECT_EQ(std::filesystem::status(payload()).permissions(),
            static_cast<std::filesystem::perms>(0666 & ~current_umask()));
}

TEST_F(DownloadTest, EmptyBodyIsStoredAndHasTheDigestOfEmptyInput) {
  serve(answer(""));
  const auto stored = download_payload(settings(), staging_, url());
  ASSERT_EQ(outcome(stored), "succeeded");
  EXPECT_EQ(stored->size, 0u);
  EXPECT_TRUE(std::filesystem::is_regular_file(payload()));
  const auto digest = verify_payload_digest(settings(), *stored, kEmptyDigest);
  ASSERT_EQ(outcome(digest), "succeeded");
  EXPECT_EQ(*digest, kEmptyDigest);
  EXPECT_NE(log().find("] downloaded 0 bytes\n"), std::string::npos) << log();
  EXPECT_NE(log().find("] payload digest verified: " + std::string(kEmptyDigest) + "\n"),
            std::string::npos)
      << log();
}

// The server sends the given Content-Length fields itself and then a three-byte body, closing
// the connection after it.
TEST_F(DownloadTest, AnnouncedLengthAboveTheCeilingIsRefusedBeforeTheFileExists) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expected;
  };
  const Case cases[] = {
      {{{"Content-Length", "268435457"}}, std::string(kTooLarge)},
      {{{"content-LENGTH", " +268435457 "}}, std::string(kTooLarge)},
      // The client library cannot represent this length and ignores it; it is still too large.
      {{{"Content-Length", "18446744073709551615"}}, std::string(kTooLarge)},
      // Only the first field counts.
      {{{"Content-Length", "268435457"}, {"Content-Length", "3"}}, std::string(kTooLarge)},
      // Accepted: the client then finds the connection closed early.
      {{{"Content-Length", "268435456"}},
       "download failed: transfer closed with 268435453 bytes remaining to read"},
      // Past the 64-bit range: ignored, so the connection's end frames the body.
      {{{"Content-Length", "18446744073709551616"}}, "succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.front().second);
    std::filesystem::remove(payload());
    serve(answer_with_fields(c.fields, "abc"));
    EXPECT_EQ(outcome(download_payload(settings(), staging_, url())), c.expected);
    EXPECT_EQ(std::filesystem::exists(payload()), c.expected != kTooLarge);
  }
}

// A value that is not a plain decimal number is ignored, however large its digits. libcurl is
// stricter with a value that does not start with a digit: it refuses the response as malformed.
// One that starts with digits it reads up to the first non-digit, and then finds the connection
// closed early.
TEST_F(DownloadTest, MalformedAnnouncedLength) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const std::string closed_early =
      "download failed: transfer closed with 268435454 bytes remaining to read";
  const Case cases[] = {
      {"268435457abc", closed_early},
      {"268435457 0", closed_early},
      {"268435457e0", closed_early},
      {"268435457.0", closed_early},
      {"abc", "download failed: Invalid Content-Length: value"},
      {"-268435457", "download failed: Invalid Content-Length: value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::filesystem::remove(payload());
    serve(answer_with_fields({{"Content-Length", c.value}}, "abc"));
    EXPECT_EQ(outcome(download_payload(settings(), staging_, url())), c.expected);
  }
}

TEST_F(DownloadTest, BodyOfExactlyTheCeilingIsStored) {
  settings().payload_timeout = test::time_to_send(kPayloadCeiling);
  serve(answer_from_file(zeros(kPayloadCeiling)));
  const auto stored = download_payload(settings(), staging_, url());
  ASSERT_EQ(outcome(stored), "succeeded");
  EXPECT_EQ(stored->size, kPayloadCeiling);
  EXPECT_EQ(std::filesystem::file_size(payload()), kPayloadCeiling);
  EXPECT_EQ(outcome(verify_payload_digest(settings(), *stored, kCeilingOfZerosDigest)),
            "succeeded");
}

// Without a usable announced length only the streamed count can catch the oversized body.
TEST_F(DownloadTest, BodyPastTheCeilingIsDeleted) {
  settings().payload_timeout = test::time_to_send(kPayloadCeiling + 1);
  const auto body = zeros(kPayloadCeiling + 1);
  const std::pair<std::string_view, Response> cases[] = {
      {"no length", answer_from_file(body, {}, false)},
      {"length past 64 bits",
       answer_from_file(body, {{"Content-Length", "18446744073709551616"}}, false)},
  };
  for (const auto& [label, response] : cases) {
    SCOPED_TRACE(label);
    serve(response);
    EXPECT_EQ(outcome(download_payload(settings(), staging_, url())), kTooLarge);
    EXPECT_FALSE(std::filesystem::exists(payload()));
  }
}

TEST_F(DownloadTest, RefusedStatusFailsWithoutAFile) {
  serve(answer("not here", 404));
  EXPECT_EQ(outcome(download_payload(settings(), staging_, url())),
            "download failed: " + url() + " returned HTTP status 404");
  EXPECT_FALSE(std::filesystem::exists(payload()));
}

TEST_F(DownloadTest, RedirectIsNotFollowedAndItsBodyFailsTheDigest) {
  serve(answer("moved", 302, {{"Location", "https://example.invalid/elsewhere.zip"}}));
  const auto stored = download_payload(settings(), staging_, url());
  ASSERT_EQ(outcome(stored), "succeeded");
  EXPECT_EQ(server().requests(), 1);
  EXPECT_EQ(outcome(verify_payload_digest(settings(), *stored, kVexmoDigest)),
            "sha256 mismatch: manifest says " + std::string(kVexmoDigest) + ", payload is " +
                std::string(kMovedDigest));
}

TEST_F(DownloadTest, TimeLimitEndsADownloadStillReceivingAndKeepsThePartialFile) {
  settings().payload_timeout = std::chrono::seconds(1);
  Response trickling = answer(std::string(64 * 1024, 'x'));
  trickling.trickle = std::chrono::milliseconds(50);
  serve(trickling);
  const auto stored = download_payload(settings(), staging_, url());
  EXPECT_TRUE(outcome(stored).starts_with("download failed: Operation timed out after "))
      << outcome(stored);
  ASSERT_TRUE(std::filesystem::exists(payload()));
  EXPECT_GT(std::filesystem::file_size(payload()), 0u);
  EXPECT_LT(std::filesystem::file_size(payload()), 64u * 1024);
}

TEST_F(DownloadTest, PayloadFileThatCannotBeCreatedFails) {
  serve(answer("abc"));
  std::filesystem::remove(settings().staging_dir);
  EXPECT_EQ(outcome(download_payload(settings(), staging_, url())),
            "download failed: No such file or directory");
}

TEST_F(DownloadTest, DigestComparison) {
  const std::string digest(kVexmoDigest);
  const Payload payload{.file = Descriptor(), .size = 5, .sha256 = digest};
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string matching[] = {
      digest,
      upper,
      digest + "\n",
      "  " + digest + "  ",
      "\t" + upper + "\r\n",
      "\u00a0" + digest + "\u3000",  // Unicode white space
  };
  for (const auto& expected : matching) {
    SCOPED_TRACE(expected);
    const auto verified = verify_payload_digest(settings(), payload, expected);
    ASSERT_EQ(outcome(verified), "succeeded");
    EXPECT_EQ(*verified, digest);
  }
  const std::string mismatching[] = {
      "sha256:" + digest,        " sha256:" + upper + "\n", digest.substr(1), digest + "0", "",
      std::string(kEmptyDigest),
  };
  for (const auto& expected : mismatching) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(outcome(verify_payload_digest(settings(), payload, expected)),
              "sha256 mismatch: manifest says " + expected + ", payload is " + digest);
  }
}

// The digest is taken of the bytes as they are written, and the file stays open: a file put in
// its place afterwards changes neither the digest nor what the open file reads.
TEST_F(DownloadTest, DigestIsOfTheBytesWrittenToTheFileKeptOpen) {
  serve(answer("vexmo"));
  const auto stored = download_payload(settings(), staging_, url());
  ASSERT_EQ(outcome(stored), "succeeded");
  EXPECT_EQ(stored->sha256, kVexmoDigest);
  const auto stand_in = root_dir() / "stand-in";
  test::write_file(stand_in, "moved");
  std::filesystem::rename(stand_in, payload());

  EXPECT_EQ(outcome(verify_payload_digest(settings(), *stored, kVexmoDigest)), "succeeded");
  EXPECT_EQ(sha256_hex_of_file(stored->file), kVexmoDigest);
  EXPECT_EQ(sha256_hex_of_file(payload()), kMovedDigest);
}

// The body goes to the file through a writer of its own in slots: a body of several slots, not
// a multiple of one, arrives whole and in order, and its digest is of those bytes.
TEST_F(DownloadTest, BodyOfSeveralSlotsIsStoredInOrder) {
  const auto body = root_dir() / "body.bin";
  std::string bytes(3 * 262'144 + 12'345, '\0');
  std::uint32_t state = 1;
  for (char& c : bytes) c = static_cast<char>((state = state * 1'103'515'245 + 12'345) >> 24);
  test::write_file(body, bytes);
  serve(answer_from_file(body));
  const auto stored = download_payload(settings(), staging_, url());
  ASSERT_EQ(outcome(stored), "succeeded");
  EXPECT_EQ(stored->size, bytes.size());
  EXPECT_EQ(stored->sha256, sha256_hex_of_file(body).value());
  EXPECT_EQ(test::read_file(payload()), bytes);
}

// A write that fails stops the transfer and is the download's failure, whichever thread wrote.
TEST_F(DownloadTest, WriteThatFailsEndsTheDownload) {
  serve(answer_from_file(zeros(4 * 1024 * 1024)));
  const auto stored = [&] {
    const test::FileSizeLimit limit(300'000);
    return download_payload(settings(), staging_, url());
  }();
  EXPECT_EQ(outcome(stored), "download failed: File too large");
  EXPECT_EQ(std::filesystem::file_size(payload()), 300'000u);
}

// The staging folder was just emptied, so anything at the payload's path was put there by
// someone else: it is neither written through nor replaced.
TEST_F(DownloadTest, SomethingAlreadyAtThePayloadPathIsLeftAlone) {
  const auto outside = root_dir() / "outside";
  test::write_file(outside, "kept");
  const std::pair<std::string_view, std::function<void()>> cases[] = {
      {"file", [&] { test::write_file(payload(), "kept"); }},
      {"link", [&] { std::filesystem::create_symlink(outside, payload()); }},
      {"dangling link",
       [&] { std::filesystem::create_symlink(root_dir() / "nowhere", payload()); }},
  };
  serve(answer("payload"));
  for (const auto& [label, plant] : cases) {
    SCOPED_TRACE(label);
    std::filesystem::remove(payload());
    plant();
    EXPECT_EQ(outcome(download_payload(settings(), staging_, url())),
              "download failed: File exists");
    EXPECT_EQ(test::read_file(outside), "kept");
    EXPECT_FALSE(std::filesystem::exists(root_dir() / "nowhere"));
  }
}

// Bytes that differ from slot to slot and within one, so that a slot written twice or refilled
// too early shows.
std::string varied_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 7;
  for (char& c : bytes) c = static_cast<char>((state = state * 1'103'515'245 + 12'345) >> 24);
  return bytes;
}

// A writer slowed down by what it writes to (a pipe read slowly) holds each slot until it has
// written it: the bytes taken meanwhile wait for a slot it is done with, and arrive whole.
TEST(PayloadWriter, RefillsOnlySlotsTheWriterIsDoneWith) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const Descriptor out(ends[0]);
  Descriptor in(ends[1]);
  const std::string sent = varied_bytes(3 * PayloadWriter::kSlots * PayloadWriter::kSlotBytes + 99);
  std::string received;
  std::thread slow_reader([&] {
    std::string piece(65'536, '\0');
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const ssize_t got = ::read(out.get(), piece.data(), piece.size());
      if (got <= 0) return;
      received.append(piece, 0, static_cast<std::size_t>(got));
    }
  });
  std::expected<std::string, std::string> digest;
  {
    PayloadWriter writer(in.get(), Sha256::start().value());
    for (std::size_t at = 0; at < sent.size(); at += 10'000) {
      ASSERT_TRUE(
          writer.add(std::span(sent).subspan(at, std::min<std::size_t>(10'000, sent.size() - at))));
    }
    digest = writer.finish();
  }
  in.reset();  // the reader sees the end
  slow_reader.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(digest, test::sha256_hex(sent));
}

// An exception on the writer's thread (here an allocation that fails while it words a failed
// write) fails the download as a failed write does, instead of ending the program.
TEST(PayloadWriter, AnExceptionOnItsThreadIsTheFailure) {
  const test::TestRoot root;
  const auto path = root.dir() / "read-only";
  test::write_file(path, "");
  const Descriptor read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::expected<std::string, std::string> result;
  {
    const std::string bytes = varied_bytes(2 * PayloadWriter::kSlotBytes);
    PayloadWriter writer(read_only.get(), Sha256::start().value());
    const test::AllocationsFail failing(1, test::Thrown::BadAlloc, true);
    (void)writer.add(bytes);
    (void)writer.add(bytes);
    result = writer.finish();
  }
  EXPECT_EQ(result, std::unexpected(std::string("std::bad_alloc")));
}

}  // namespace
}  // namespace vexmo
