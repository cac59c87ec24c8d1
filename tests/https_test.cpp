/*
 * Tests https_get and fetch_manifest against live TLS servers started inside the test process,
 * with certificates from freshly made test authorities. Most tests follow one path: start a
 * TlsServer from a PKI and a handler, fetch from it, then compare the result text, what Recorder
 * collected and the server's own request count. Checks that need altered process-wide state before
 * OpenSSL starts go through run_probe, which execs this program again with a test filter and
 * VEXMO_PROBE_* variables; the probe test leaves its outcome in a report file for the parent. The
 * manifest tests share a fixture whose serve call must come before the fetch, since it points the
 * settings at the new server.
 */
#include "platform/https.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "manifest.h"
#include "support/signing.h"
#include "support/test_root.h"
#include "support/time_limits.h"
#include "support/tls_server.h"

// macOS declares it nowhere.
extern char** environ;

namespace vexmo {
namespace {

using namespace std::chrono_literals;
using test::Response;
using test::TestPki;
using test::TlsServer;

// Long enough that an exchange with a local server is not meant to reach it; the tests about time
// limits bring shorter ones.
constexpr HttpsLimits kLimits{.connect = 5s, .total = 5s};

// Leaves the framing and pacing fields of Response at their defaults. Callers that need another
// content_length or trickle change the returned value.
Response answer(int status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// Records what https_get hands over, and may stop after a number of body bytes.
class Recorder : public HttpsReceiver {
 public:
  // Counts calls instead of setting a flag, so that a second call, for example for chunked
  // trailers, shows up in the tests.
  bool headers(const HeaderFields& received) override {
    ++header_calls;
    fields = received;
    return true;
  }
  // Keeps the bytes before deciding, so text also holds the piece that caused the stop. With
  // stop_after at 1, the first non-empty piece already makes this return false.
  bool body(std::span<const char> bytes) override {
    if (header_calls == 0) body_before_headers = true;
    text.append(bytes.data(), bytes.size());
    return text.size() < stop_after;
  }

  int header_calls = 0;
  HeaderFields fields;
  std::string text;
  bool body_before_headers = false;
  // The largest std::size_t, which no text reaches, so by default the receiver takes everything.
  std::size_t stop_after = std::string::npos;
};

// A loopback port that nothing listens on: connections to it are refused.
class DeadPort {
 public:
  // The zeroed address asks for port 0, which makes the kernel pick a free one; getsockname then
  // reads back which. There is no listen call, so connections are refused.
  DeadPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  // Ends the reservation of the port number, so the object has to outlive every use of a URL built
  // from it.
  ~DeadPort() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Sets environment variables for the life of the value, then puts the old values back.
class ScopedEnv {
 public:
  // Copies the old value before setenv runs, because the pointer from getenv need not stay valid
  // once the variable changes. Values come back in the order they were saved, so one object sets
  // each name once.
  void set(const char* name, const std::string& value) {
    const char* old = ::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional means the variable was not set at all and is to be unset again, which
  // differs from one set to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points the proxy variables at a port that refuses connections, so a client that obeyed one of
// them would fail instead of reaching the server. Both spellings are set because environment names
// are case-sensitive.
void set_dead_proxies(ScopedEnv& env) {
  // Static, so the port stays reserved until the program ends and no later server can be given it
  // while a test counts on it being dead.
  static const DeadPort proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    env.set(name, url);
  }
}

// The default path is the one fetch_manifest asks for. The server's host text already carries the
// port, which is why none is added here.
std::string url_of(const TlsServer& server, const std::string& path = "/resolve/manifest.json") {
  return "https://" + server.host() + path;
}

// This test program's own file.
std::string this_program() {
#ifdef __APPLE__
  // With no room offered, the first call fails but stores the size it needs; the second call then
  // fills a buffer of that size.
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (::_NSGetExecutablePath(path.data(), &size) != 0) return {};
  // The size counts the terminating null and may be larger than the path, so the string is cut at
  // the first null.
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  // Resolved by the child at exec time. The forked child still runs the same image, so the link
  // leads to this same program.
  return "/proc/self/exe";
#endif
}

// Runs the tests that `filter` names in a fresh copy of this test program, with `variables`
// (NAME=value) set in its environment in place of any of the same name. `prepare` runs in the
// child before the exec; when it returns false the child exits 77. The child execs at once: a
// server's thread in this process makes anything more after fork unsafe. Returns the child's exit
// status, or -1 when it did not exit.
int run_probe(const std::string& filter, const std::vector<std::string>& variables,
              const std::function<bool()>& prepare = {}) {
  // All strings and pointer arrays are built before the fork. Allocating in the child could block
  // for good on a lock that another thread held at the moment of the fork.
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry = *variable;
    const bool replaced = std::ranges::any_of(variables, [&](const std::string& given) {
      // The compared prefix includes the equals sign, so only the exact name is replaced: a given
      // "A=1" drops an inherited "A=0" but keeps "AB=0".
      return entry.starts_with(given.substr(0, given.find('=') + 1));
    });
    if (!replaced) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), variables.begin(), variables.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, so that vector must not change from here
  // until the exec.
  for (auto& variable : environment) envp.push_back(variable.data());
  // execve finds the end of the array by this null pointer.
  envp.push_back(nullptr);
  std::string filter_option = "--gtest_filter=" + filter;
  std::string program = this_program();
  char* argv[] = {program.data(), filter_option.data(), nullptr};

  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Status 77 lies apart from the 0 and 1 of a test run, so the caller can tell that the
    // preparation was not possible. _exit skips the exit handlers and stdio flushing that belong
    // to the parent.
    if (prepare && !prepare()) ::_exit(77);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A body callback for a plain libcurl handle that keeps nothing.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  // libcurl takes any count other than the one it passed as a write error, so the whole size is
  // claimed. Without a callback it would print the body to standard output.
  return size * count;
}

// --- https_get ----------------------------------------------------------------------------------

class HttpsGet : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test shares its authority with another.
  TestPki pki = test::make_test_pki();
};

// Runs one exchange for each way a body can end: by its announced length, by the close of the
// connection, or by the last chunk. The receiver must see the same order of calls in all of them.
TEST_F(HttpsGet, HandsOverHeadersOnceThenTheWholeBody) {
  std::string large(3'000'000, '\0');
  // The pattern repeats every 251 bytes, a prime, so it is never in step with a power-of-two
  // buffer. Losing one block of 16384 bytes would shift it by 69 places and show up in the
  // comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    const char* name;
    // What the server puts on the wire, chunk framing included; body below is what the receiver
    // should end up with.
    std::string sent;
    bool content_length;
    bool chunked;
    std::string body;
  };
  // The chunked row carries 5 and then 6 bytes, which join to "hello world". Its trailer field
  // arrives after the body and must not cause a second headers call.
  const Case cases[] = {
      {"empty", "", true, false, ""},
      {"small", "0123456789", true, false, "0123456789"},
      {"large, Content-Length", large, true, false, large},
      {"large, ended by close", large, false, false, large},
      {"chunked with a trailer", "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n", false,
       true, "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(pki, [&](const std::string&) {
      // The spaces around the value are deliberate: the receiver is expected to get it trimmed to
      // "yes".
      Response response = answer(200, c.sent, {{"X-Vexmo", " yes "}});
      if (c.chunked) response.headers.emplace_back("Transfer-Encoding", "chunked");
      response.content_length = c.content_length;
      return response;
    });
    Recorder recorder;
    const auto result = https_get(url_of(server), pki.ca_pem, kLimits, recorder);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(recorder.header_calls, 1);
    EXPECT_FALSE(recorder.body_before_headers);
    EXPECT_NE(
        std::ranges::find(recorder.fields, std::pair<std::string, std::string>("X-Vexmo", "yes")),
        recorder.fields.end());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of three million
    // bytes.
    EXPECT_TRUE(recorder.text == c.body);
    EXPECT_EQ(server.requests(), 1);
  }
}

TEST_F(HttpsGet, SendsOnePlainHttp11GetWithoutCompressionOrCookies) {
  TlsServer server(pki, [](const std::string&) {
    // The header claims gzip although the body is plain text, so a client that tried to decode it
    // could not return "ok".
    return answer(200, "ok", {{"Set-Cookie", "a=b"}, {"Content-Encoding", "gzip"}});
  });
  Recorder recorder;
  ASSERT_TRUE(https_get(url_of(server, "/a"), pki.ca_pem, kLimits, recorder).has_value());
  // The body is handed over as sent, not decoded.
  EXPECT_EQ(recorder.text, "ok");
  // The first response set a cookie. Only a second request can show whether it was kept and sent
  // back.
  ASSERT_TRUE(https_get(url_of(server, "/b"), pki.ca_pem, kLimits, recorder).has_value());
  const std::string request = server.last_request();
  EXPECT_TRUE(request.starts_with("GET /b HTTP/1.1\r\nHost: " + server.host() + "\r\n")) << request;
  // Searches the request text for parts of field names, so "Proxy" would also catch a field such
  // as Proxy-Connection.
  for (const char* field : {"Accept-Encoding", "Cookie", "Proxy", "TE:", "Connection: Upgrade"}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(request.find(field), std::string::npos) << request;
  }
}

// For these error statuses neither callback runs, so a receiver cannot take an error page for the
// content it asked for.
TEST_F(HttpsGet, RefusedStatusNamesUrlAndCodeWithoutReadingTheBody) {
  for (const int status : {400, 404, 500, 503}) {
    SCOPED_TRACE(status);
    TlsServer server(pki, [&](const std::string&) { return answer(status, "not for you"); });
    Recorder recorder;
    const auto result = https_get(url_of(server), pki.ca_pem, kLimits, recorder);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "https://" + server.host() +
                                  "/resolve/manifest.json returned HTTP status " +
                                  std::to_string(status));
    EXPECT_EQ(recorder.header_calls, 0);
    EXPECT_EQ(recorder.text, "");
  }
}

// A redirect counts as success and its own body is handed over, which leaves judging that body to
// the caller. The other path answers with a different text, so following the redirect would change
// both the text and the request count.
TEST_F(HttpsGet, RedirectIsTheFinalResponse) {
  for (const int status : {301, 302, 307}) {
    SCOPED_TRACE(status);
    TlsServer server(pki, [&](const std::string& path) {
      if (path == "/elsewhere") return answer(200, "followed");
      return answer(status, "moved", {{"Location", "/elsewhere"}});
    });
    Recorder recorder;
    ASSERT_TRUE(https_get(url_of(server), pki.ca_pem, kLimits, recorder).has_value());
    EXPECT_EQ(recorder.text, "moved");
    EXPECT_EQ(server.requests(), 1);
  }
}

TEST_F(HttpsGet, ReceiverStopsTheTransfer) {
  TlsServer server(pki,
                   [](const std::string&) { return answer(200, std::string(1'000'000, 'x')); });
  Recorder recorder;
  recorder.stop_after = 1;
  const auto result = https_get(url_of(server), pki.ca_pem, kLimits, recorder);
  ASSERT_FALSE(result.has_value());
  // libcurl's own words for a write callback that did not accept its bytes; a receiver's refusal
  // has no separate text.
  EXPECT_EQ(result.error(), "Failure writing output to destination");
  // The kept text includes the refused piece, so the check is only that the transfer ended before
  // the full body came through.
  EXPECT_LT(recorder.text.size(), 1'000'000u);
}

TEST_F(HttpsGet, TrustsOnlyTheGivenRootsAndTheNamedHost) {
  const TestPki other = test::make_test_pki();
  // Made without extra names, so a connection to localhost has a trusted chain and fails on the
  // name alone.
  const TestPki ip_only = test::make_test_pki({});
  struct Case {
    const char* name;
    const TestPki& served;
    std::string roots;
    std::string host;
    std::string error;
  };
  // An empty root list is an error and does not fall back to the machine's defaults. In the third
  // row a good root stands in front of the bad block, which shows that one unreadable entry spoils
  // the whole bundle.
  const Case cases[] = {
      {"issued by another CA", pki, other.ca_pem, "127.0.0.1",
       "SSL certificate problem: unable to get local issuer certificate"},
      {"no roots at all", pki, "", "127.0.0.1", "error importing CA certificate blob"},
      {"a root that is not a certificate", pki,
       pki.ca_pem + "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n",
       "127.0.0.1", "error importing CA certificate blob"},
      {"name not in the certificate", ip_only, ip_only.ca_pem, "localhost",
       "SSL certificate problem: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.served, [](const std::string&) { return answer(200, "secret"); });
    Recorder recorder;
    const std::string url =
        "https://" + c.host + ":" + std::to_string(server.port()) + "/resolve/manifest.json";
    const auto result = https_get(url, c.roots, kLimits, recorder);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // Each of these failures comes before the request is sent, so the server never sees the path.
    EXPECT_EQ(server.requests(), 0);
  }
}

// The certificate must name the download host in its subjectAltName, by OpenSSL's wildcard
// rules, with keys and signatures of security level 2. Names under .test do not resolve: those
// rows connect to 127.0.0.1, which their certificates also name, so that only the check of the
// download host's name can refuse them.
TEST_F(HttpsGet, CertificatePolicy) {
  const std::string mismatch = "SSL certificate problem: hostname mismatch";
  const std::string wildcard = "IP:127.0.0.1,DNS:*.vexmo.test";
  const std::string localhost = "DNS:localhost";
  struct Case {
    const char* name;
    test::ServerCertificate certificate;
    std::string host;   // the download host
    std::string error;  // empty: accepted
  };
  // A wildcard stands for exactly one whole label: *.vexmo.test covers download.vexmo.test but not
  // eu.download.vexmo.test. Security level 2 asks for 112 bits of strength, which RSA-2048 just
  // meets and RSA-1024, at about 80, does not.
  const Case cases[] = {
      {"name only in the common name", {.common_name = "localhost"}, "localhost", mismatch},
      {"address only in the common name",
       {.common_name = "127.0.0.1"},
       "127.0.0.1",
       "SSL certificate problem: IP address mismatch"},
      {"alternative name, another common name", {.alt_names = localhost}, "localhost", ""},
      {"wildcard for the parent", {.alt_names = wildcard}, "download.vexmo.test", ""},
      {"wildcard over two labels", {.alt_names = wildcard}, "eu.download.vexmo.test", mismatch},
      {"wildcard for a top-level domain",
       {.alt_names = "IP:127.0.0.1,DNS:*.test"},
       "vexmo.test",
       mismatch},
      {"wildcard inside a label",
       {.alt_names = "IP:127.0.0.1,DNS:down*.vexmo.test"},
       "download.vexmo.test",
       mismatch},
      {"RSA-2048 key", {.alt_names = localhost, .rsa_bits = 2048}, "localhost", ""},
      {"RSA-1024 key",
       {.alt_names = localhost, .rsa_bits = 1024},
       "localhost",
       "SSL certificate problem: EE certificate key too weak"},
      {"SHA-1 signature",
       {.alt_names = localhost, .sha1 = true},
       "localhost",
       "SSL certificate problem: CA signature digest algorithm too weak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestPki served = test::make_test_pki_for(c.certificate);
    TlsServer server(served, [](const std::string&) { return answer(200, "ok"); });
    const std::string connect_to = c.host.ends_with(".test") ? "127.0.0.1" : c.host;
    const std::string url = "https://" + connect_to + ":" + std::to_string(server.port()) + "/";
    Recorder recorder;
    // The last argument is the name the certificate is held against, apart from the address in the
    // URL.
    const auto result = https_get(url, served.ca_pem, kLimits, recorder, c.host);
    // Success becomes an empty string, so one comparison covers accepted and refused rows.
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
    EXPECT_EQ(server.requests(), c.error.empty() ? 1 : 0);
  }
}

// The matching root comes second in the joined PEM text, so reading only the first certificate of
// a bundle would fail here.
TEST_F(HttpsGet, AcceptsTheRootsAmongOthersInABundle) {
  const TestPki other = test::make_test_pki();
  TlsServer server(pki, [](const std::string&) { return answer(200, "ok"); });
  Recorder recorder;
  const auto result = https_get(url_of(server), other.ca_pem + pki.ca_pem, kLimits, recorder);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(recorder.text, "ok");
}

// The second exchange of a session resumes the first one's TLS session, and only where a full
// handshake would have verified the server the same way: other roots, another server or another
// expected host name get none.
TEST_F(HttpsGet, SessionResumesOnlyWhereTheFirstExchangeWouldVerify) {
  const TestPki other = test::make_test_pki();
  TlsServer server(pki, [](const std::string&) { return answer(200, "ok"); });
  TlsServer stranger(other, [](const std::string&) { return answer(200, "ok"); });
  const std::string unverified = "SSL certificate problem: unable to get local issuer certificate";
  struct Case {
    const char* name;
    bool with_session;
    std::string second_url;
    std::string second_roots;
    std::string error;
    int resumed;
    // Has a default so that the rows without a special host can leave it out.
    std::string second_host = {};  // empty: the URL's own
  };
  // A resumed handshake does not send the server's certificate again, so there would be nothing to
  // check against other roots or another name. The expected errors can therefore only come from a
  // full handshake, which is what these rows must force.
  const Case cases[] = {
      {"no session", false, url_of(server), pki.ca_pem, "", 0},
      {"same server and roots", true, url_of(server), pki.ca_pem, "", 1},
      {"same server, roots that do not trust it", true, url_of(server), other.ca_pem, unverified,
       0},
      {"another server", true, url_of(stranger), pki.ca_pem, unverified, 0},
      {"same server and roots, a host name its certificate does not carry", true, url_of(server),
       pki.ca_pem, "SSL certificate problem: hostname mismatch", 0, "elsewhere.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsSession session;
    // A null session means that nothing is carried from the first exchange to the second.
    HttpsSession* const used = c.with_session ? &session : nullptr;
    // The server lives through all the rows and its count keeps growing, so each row compares the
    // difference.
    const int resumed_before = server.resumed();
    Recorder first;
    // The first exchange has to succeed in every row; otherwise there would be no TLS session to
    // resume and a count of 0 would show nothing.
    const auto opened = https_get(url_of(server), pki.ca_pem, kLimits, first, {}, used);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    Recorder second;
    const auto result =
        https_get(c.second_url, c.second_roots, kLimits, second, c.second_host, used);
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
    EXPECT_EQ(second.text, c.error.empty() ? "ok" : "");
    EXPECT_EQ(server.resumed() - resumed_before, c.resumed);
  }
}

// The machine's own trust store may trust a server; the program still goes by its roots alone.
// A child process gets a private mount table in which /etc/ssl/certs holds the test CA, checks
// that a default client now trusts the server, and then that https_get does not. The child
// execs this test program at once: the server's thread makes anything more after fork unsafe.
TEST_F(HttpsGet, IgnoresTheSystemTrustStore) {
#ifndef __linux__
  GTEST_SKIP() << "needs a private mount table, which only Linux gives a process";
#else
  // The roots https_get is given in the child. They did not issue the server's certificate, while
  // the authority placed in the system store did.
  const TestPki other = test::make_test_pki();
  test::TestRoot root;
  const auto store = root.dir() / "certs";
  test::write_file(store / "ca-certificates.crt", pki.ca_pem);
  {
    // OpenSSL looks up certificates in a directory by file name: the subject's hash in eight hex
    // digits, then a dot and a sequence number, 0 for the first. Without such a name the directory
    // lookup would miss this authority.
    BIO* bio = BIO_new_mem_buf(pki.ca_pem.data(), static_cast<int>(pki.ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Eight digits, ".0" and the terminating null take 11 of the 16 bytes.
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(ca));
    test::write_file(store / hash, pki.ca_pem);
    X509_free(ca);
    BIO_free(bio);
  }
  test::write_file(root.dir() / "roots.pem", other.ca_pem);
  const auto report_file = root.dir() / "report";
  TlsServer server(pki, [](const std::string&) { return answer(200, "ok"); });

  const int status =
      run_probe("SystemStoreProbe.*",
                {"VEXMO_PROBE_URL=" + url_of(server), "VEXMO_PROBE_STORE=" + store.string(),
                 "VEXMO_PROBE_ROOTS=" + (root.dir() / "roots.pem").string(),
                 "VEXMO_PROBE_REPORT=" + report_file.string()},
                [&store] {
                  // The order matters. The process first gets its own mount table, then every
                  // mount is made private so that nothing spreads back to the machine's table, and
                  // only then is the store laid over /etc/ssl/certs. A failed step stops the chain
                  // before the next.
                  return ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(store.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) == 0;
                });
  // Creating a mount namespace takes privileges that many environments withhold, so this is a skip
  // and not a failure.
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(status, 0);
  // The first line is the control: it shows that the planted store really took effect. Without it,
  // the refusal in the second line could simply mean that the store was never found.
  EXPECT_EQ(test::read_file(report_file),
            "trusted by the system\n"
            "SSL certificate problem: unable to get local issuer certificate");
#endif
}

// The child's half of the test above; it does nothing on its own.
TEST(SystemStoreProbe, RunsOnlyForTheTrustStoreTest) {
  // Only run_probe's caller sets this variable, so in an ordinary run of the whole program the
  // test skips itself.
  const char* url = std::getenv("VEXMO_PROBE_URL");
  if (url == nullptr) GTEST_SKIP() << "run by HttpsGet.IgnoresTheSystemTrustStore";
  const std::string store = std::getenv("VEXMO_PROBE_STORE");
  ::setenv("SSL_CERT_FILE", (store + "/ca-certificates.crt").c_str(), 1);
  ::setenv("SSL_CERT_DIR", store.c_str(), 1);
  // This handle is given no roots, so it uses the default ones, which the mount and the two
  // variables set above have replaced.
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  const CURLcode control = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  Recorder recorder;
  const auto result =
      https_get(url, test::read_file(std::getenv("VEXMO_PROBE_ROOTS")), kLimits, recorder);
  // The outcome goes into a file instead of an assertion, so that the parent can compare both
  // halves at once.
  test::write_file(std::getenv("VEXMO_PROBE_REPORT"),
                   std::string(control == CURLE_OK ? "trusted by the system" : "not trusted") +
                       "\n" + (result ? std::string("accepted") : result.error()));
}

// Neither OPENSSL_CONF nor the compiled-in openssl.cnf may change the program's TLS. A child
// process is given a configuration that demands TLS 1.3 and fetches from a server that speaks
// TLS 1.2 at most: a plain libcurl client there is refused, https_get is not.
TEST_F(HttpsGet, IgnoresTheOpensslConfiguration) {
  test::TestRoot root;
  const auto config = root.dir() / "openssl.cnf";
  // OpenSSL follows the section names down to system_default, whose settings it applies to new TLS
  // contexts. The result is a minimum of TLS 1.3 for a client that does not shield itself from the
  // configuration.
  test::write_file(config,
                   "openssl_conf = openssl_init\n"
                   "[openssl_init]\n"
                   "ssl_conf = ssl_sect\n"
                   "[ssl_sect]\n"
                   "system_default = system_default_sect\n"
                   "[system_default_sect]\n"
                   "MinProtocol = TLSv1.3\n");
  test::write_file(root.dir() / "roots.pem", pki.ca_pem);
  const auto report_file = root.dir() / "report";
  TlsServer::Options tls12_only;
  // With the server ending at 1.2 and the configuration starting at 1.3, no version is left in
  // common for a client that obeys the file.
  tls12_only.max_tls_version = TLS1_2_VERSION;
  TlsServer server(
      pki, [](const std::string&) { return answer(200, "ok"); }, tls12_only);

  for (const std::string client : {"plain", "https_get"}) {
    SCOPED_TRACE(client);
    // Each client gets a process of its own, because OpenSSL loads its configuration once per
    // process and the first client would settle it for the second.
    const int status = run_probe("OpensslConfigProbe.*",
                                 {"OPENSSL_CONF=" + config.string(), "VEXMO_PROBE_CLIENT=" + client,
                                  "VEXMO_PROBE_URL=" + url_of(server),
                                  "VEXMO_PROBE_ROOTS=" + (root.dir() / "roots.pem").string(),
                                  "VEXMO_PROBE_REPORT=" + report_file.string()});
    ASSERT_EQ(status, 0);
    const std::string report = test::read_file(report_file);
    if (client == "plain") {
      // The control: the server turns down the plain client's offer with this alert, which proves
      // that the configuration was read. The text is searched for because libcurl's message has
      // more around it.
      EXPECT_NE(report.find("tlsv1 alert protocol version"), std::string::npos) << report;
    } else {
      EXPECT_EQ(report, "accepted");
    }
  }
}

// The child's half of the test above; it does nothing on its own. Nothing here may start
// OpenSSL before the client under test does.
TEST(OpensslConfigProbe, RunsOnlyForTheConfigurationTest) {
  const char* client = std::getenv("VEXMO_PROBE_CLIENT");
  if (client == nullptr) GTEST_SKIP() << "run by HttpsGet.IgnoresTheOpensslConfiguration";
  const std::string url = std::getenv("VEXMO_PROBE_URL");
  std::string roots = test::read_file(std::getenv("VEXMO_PROBE_ROOTS"));
  std::string outcome;
  if (std::string_view(client) == "plain") {
    CURL* curl = curl_easy_init();
    // Starts out zeroed, so the report is an empty string and not stray bytes if libcurl fails
    // without writing a message.
    char error_text[CURL_ERROR_SIZE] = {};
    // The copy flag makes libcurl keep its own bytes, so the blob need not outlive the call that
    // sets it.
    curl_blob blob{.data = roots.data(), .len = roots.size(), .flags = CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    outcome = curl_easy_perform(curl) == CURLE_OK ? "accepted" : error_text;
    curl_easy_cleanup(curl);
  } else {
    Recorder recorder;
    const auto result = https_get(url, roots, kLimits, recorder);
    outcome = result ? "accepted" : result.error();
  }
  test::write_file(std::getenv("VEXMO_PROBE_REPORT"), outcome);
}

TEST_F(HttpsGet, RefusesTlsOlderThan12) {
  TlsServer::Options tls11_only;
  tls11_only.max_tls_version = TLS1_1_VERSION;
  TlsServer server(
      pki, [](const std::string&) { return answer(200, "ok"); }, tls11_only);
  {
    // Only when this OpenSSL still speaks TLS 1.1 at all does the refusal show anything.
    CURL* curl = curl_easy_init();
    curl_blob blob{.data = pki.ca_pem.data(), .len = pki.ca_pem.size(), .flags = CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, url_of(server).c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    // Sets the lowest version the control client accepts, which lets it meet the server at TLS
    // 1.1.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
    // OpenSSL 3 rules out TLS 1.1 above security level 0, so the control client has to lower the
    // level for itself.
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    const CURLcode control = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (control != CURLE_OK) GTEST_SKIP() << "OpenSSL here no longer speaks TLS 1.1";
  }
  Recorder recorder;
  const auto result = https_get(url_of(server), pki.ca_pem, kLimits, recorder);
  ASSERT_FALSE(result.has_value());
  // A pattern, because the message names the OpenSSL version in use.
  EXPECT_TRUE(std::regex_match(
      result.error(),
      std::regex("OpenSSL/[0-9.]+: error:0A00042E:SSL routines::tlsv1 alert protocol version")))
      << result.error();
  // The one request is the control client's; https_get was refused during the handshake.
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(HttpsGet, GoesDirectWhateverTheProxyVariablesSay) {
  TlsServer server(pki, [](const std::string&) { return answer(200, "direct"); });
  ScopedEnv env;
  // Has to come before the fetch, which would otherwise have no proxy variables to ignore.
  set_dead_proxies(env);
  Recorder recorder;
  const auto result = https_get(url_of(server), pki.ca_pem, kLimits, recorder);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(recorder.text, "direct");
}

// The address is a live server's, so the refusal comes from the scheme and not from a missing
// listener.
TEST_F(HttpsGet, RefusesEverySchemeButHttps) {
  TlsServer server(pki, [](const std::string&) { return answer(200, "ok"); });
  Recorder recorder;
  const auto result = https_get("http://" + server.host() + "/", pki.ca_pem, kLimits, recorder);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Protocol \"http\" not supported or disabled in libcurl");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(HttpsGet, ReportsConnectionFailuresAndTimeLimits) {
  const DeadPort dead;
  // Shared by both fetches, since only the error texts and the time taken are checked here.
  Recorder recorder;
  auto result = https_get("https://127.0.0.1:" + std::to_string(dead.port()) + "/", pki.ca_pem,
                          kLimits, recorder);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::regex_match(
      result.error(),
      std::regex("Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(dead.port()) +
                 " after [0-9]+ ms: Couldn't connect to server")))
      << result.error();

  TlsServer server(pki, [](const std::string&) {
    Response response = answer(200, std::string(64 * 1024, 'x'));
    // Slows the sending down so far that the 65536 bytes cannot all arrive within the 700 ms given
    // below.
    response.trickle = 50ms;
    return response;
  });
  const auto started = std::chrono::steady_clock::now();
  // The connect limit is longer than the total one, so only the overall limit can end this
  // transfer.
  result = https_get(url_of(server), pki.ca_pem, {.connect = 5s, .total = 700ms}, recorder);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::regex_match(
      result.error(),
      std::regex("Operation timed out after [0-9]+ milliseconds with [0-9]+ out of 65536 bytes "
                 "received")))
      << result.error();
  EXPECT_LT(elapsed, test::stretched(2s));
}

// --- fetch_manifest -----------------------------------------------------------------------------

constexpr std::string_view kReleaseJson =
    R"({"version":"2.4.0","url":"https://host/p.zip","sha256":"ab","notes":"n"})";

// Holds a signed manifest, the Release it should parse to and settings that trust both its key and
// its authority. Each test changes just the part it is about.
class FetchManifest : public ::testing::Test {
 protected:
  // Starts the server and points the settings at it.
  TlsServer& serve(TlsServer::Handler handler) {
    // Replaces a server from an earlier call, so loops can call serve again and find the request
    // count back at zero. The certificate is taken from pki at this point, so a test that swaps
    // pki does so first.
    server.emplace(pki, std::move(handler));
    root.settings.download_host = server->host();
    return *server;
  }
  std::string fetch_error() {
    // A success yields a text as well, such as "fetched 2.4.0", so an unexpected success fails the
    // comparison with a readable message.
    const auto result = fetch_manifest(root.settings);
    return result ? std::string("fetched ") + result->version : result.error().message();
  }

  TestPki pki = test::make_test_pki();
  test::TestKey key = test::make_test_key();
  // Uses key, so it must stay declared after it: members are initialised in the order of their
  // declaration.
  std::string manifest = test::sign_manifest(key, kReleaseJson);
  // The parsed form of kReleaseJson. That text has no minimum Resolve version, which is expected
  // to come out as an empty string.
  Release release{.version = "2.4.0",
                  .url = "https://host/p.zip",
                  .sha256 = "ab",
                  .notes = "n",
                  .min_resolve_version = ""};
  test::TestRoot root;
  // Declared last and so destroyed first, while the members that its handlers read still exist.
  std::optional<TlsServer> server;

  void SetUp() override {
    root.settings.trust_roots_pem = pki.ca_pem;
    root.settings.manifest_public_key = key.public_key_base64;
  }
};

TEST_F(FetchManifest, VerifiesTheServedManifest) {
  // Written by the handler and read only after the fetch has returned.
  std::string asked;
  serve([&](const std::string& path) {
    asked = path;
    return answer(200, manifest);
  });
  const auto result = fetch_manifest(root.settings);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, release);
  EXPECT_EQ(asked, "/resolve/manifest.json");
  EXPECT_EQ(server->requests(), 1);
}

TEST_F(FetchManifest, RefusedStatusFailsWithoutVerifying) {
  for (const int status : {404, 500}) {
    SCOPED_TRACE(status);
    // The body is the valid signed manifest, so a fetch that overlooked the status would report
    // "fetched 2.4.0".
    serve([&](const std::string&) { return answer(status, manifest); });
    EXPECT_EQ(fetch_error(), "manifest fetch failed: https://" + server->host() +
                                 "/resolve/manifest.json returned HTTP status " +
                                 std::to_string(status));
  }
}

TEST_F(FetchManifest, RedirectBodyGoesToVerificationWithoutASecondRequest) {
  // Signed with the same key and thus acceptable to the verifier, so following the redirect would
  // give version 9 instead of a mere error.
  const std::string elsewhere =
      test::sign_manifest(key, R"({"version":"9","url":"u","sha256":"s"})");
  for (const int status : {301, 302}) {
    SCOPED_TRACE(status);
    serve([&](const std::string& path) {
      if (path == "/resolve/manifest.json") {
        return answer(status, manifest, {{"Location", "https://" + server->host() + "/moved"}});
      }
      return answer(200, elsewhere);
    });
    const auto result = fetch_manifest(root.settings);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, release);
    EXPECT_EQ(server->requests(), 1);

    // An unsigned page takes the same path. The fetch itself succeeds and the verifier rejects the
    // body, so the kind is Malformed and not a fetch failure.
    serve([&](const std::string&) {
      return answer(status, "<html>moved</html>", {{"Location", "https://elsewhere.invalid/"}});
    });
    const auto moved = fetch_manifest(root.settings);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().kind(), ManifestError::Kind::Malformed) << moved.error().message();
    // The same words as from verifying the page directly, which shows that the verifier was given
    // the redirect's own body.
    EXPECT_EQ(moved.error().message(),
              verify_manifest("<html>moved</html>", key.public_key_base64).error().message());
    EXPECT_EQ(server->requests(), 1);
  }
}

// The ceiling is 10485760 bytes, or 10 times 1024 times 1024, and a body of exactly that size
// still passes. A manifest of 300 bytes, for instance, would be padded with 10485460 spaces.
TEST_F(FetchManifest, BodyCeiling) {
  // Whitespace after the envelope is allowed, so padding reaches any length and still verifies.
  const std::string at_ceiling = manifest + std::string(kManifestCeiling - manifest.size(), ' ');
  // An announced length can be judged before any body arrives, while without one the bytes have to
  // be counted as they come. Both ways must draw the line at the same place.
  for (const bool content_length : {true, false}) {
    SCOPED_TRACE(content_length ? "Content-Length" : "ended by close");
    serve([&](const std::string&) {
      Response response = answer(200, at_ceiling);
      response.content_length = content_length;
      return response;
    });
    const auto result = fetch_manifest(root.settings);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, release);

    serve([&](const std::string&) {
      // One byte past the ceiling. It is only another space, so size is the sole ground for
      // refusing it.
      Response response = answer(200, at_ceiling + " ");
      response.content_length = content_length;
      return response;
    });
    EXPECT_EQ(fetch_error(), "manifest fetch failed: response too big: more than 10485760 bytes");
  }
}

TEST_F(FetchManifest, BodyTooSlowForTheOverallLimit) {
  root.settings.manifest_timeout = 1500ms;
  serve([&](const std::string&) {
    // The padding keeps the manifest valid, so only the time limit can make this fetch fail.
    Response response = answer(200, manifest + std::string(64 * 1024, ' '));
    response.trickle = 40ms;
    return response;
  });
  const auto started = std::chrono::steady_clock::now();
  // Kept in a named string because the match results below hold iterators into it.
  const std::string error = fetch_error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::stretched(3s));
  std::smatch after;
  ASSERT_TRUE(std::regex_match(
      error, after,
      std::regex("manifest fetch failed: Operation timed out after ([0-9]+) milliseconds "
                 "with [0-9]+ out of [0-9]+ bytes received")))
      << error;
  // The first group holds the milliseconds that libcurl itself reports, which leaves out the time
  // spent around the transfer.
  const std::chrono::milliseconds timed_out_after{std::stoll(after[1])};
  // curl measures the limit on its own clock and may stop a millisecond or two short of it.
  EXPECT_GE(timed_out_after, 1450ms);
  EXPECT_LT(timed_out_after, test::stretched(3s));
}

TEST_F(FetchManifest, CertificateOutsideTheCompiledInRootsFails) {
  // A second authority, unrelated to the one that issued the server's certificate.
  root.settings.trust_roots_pem = test::make_test_pki().ca_pem;
  serve([&](const std::string&) { return answer(200, manifest); });
  EXPECT_EQ(fetch_error(),
            "manifest fetch failed: SSL certificate problem: unable to get local issuer "
            "certificate");
  EXPECT_EQ(server->requests(), 0);
}

TEST_F(FetchManifest, CertificateMustNameTheHostInItsAlternativeNames) {
  struct Case {
    const char* name;
    test::ServerCertificate certificate;
    // Either the full error message or the success text, both in the form that fetch_error
    // returns.
    std::string outcome;
  };
  const Case cases[] = {
      {"common name only",
       {.common_name = "localhost"},
       "manifest fetch failed: SSL certificate problem: hostname mismatch"},
      {"alternative name", {.alt_names = "DNS:localhost"}, "fetched 2.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before serve, which takes the server's certificate from here. The trusted roots
    // have to change with it, or the chain would fail before the name is looked at.
    pki = test::make_test_pki_for(c.certificate);
    root.settings.trust_roots_pem = pki.ca_pem;
    serve([&](const std::string&) { return answer(200, manifest); });
    // Overrides the host that serve has just stored, so it must follow that call; the port is not
    // known earlier either. The name to be checked thereby becomes localhost.
    root.settings.download_host = "localhost:" + std::to_string(server->port());
    EXPECT_EQ(fetch_error(), c.outcome);
  }
}

TEST_F(FetchManifest, ProxyVariablesChangeNothing) {
  serve([&](const std::string&) { return answer(200, manifest); });
  ScopedEnv env;
  // Repeats the check made on https_get, this time through fetch_manifest and its settings.
  set_dead_proxies(env);
  const auto result = fetch_manifest(root.settings);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, release);
}

TEST_F(FetchManifest, InvalidUtf8AfterTheManifestIsMalformedNotAFetchFailure) {
  // Neither byte can occur in UTF-8, so each is replaced on its own. The manifest in front of them
  // is valid, which leaves the trailing bytes as the only reason to refuse.
  serve([&](const std::string&) { return answer(200, manifest + "\xff\xfe"); });
  const auto result = fetch_manifest(root.settings);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ManifestError::Kind::Malformed) << result.error().message();
  // Each bad byte reached the verifier as U+FFFD.
  const auto expected = verify_manifest(manifest + "\uFFFD\uFFFD", key.public_key_base64);
  // Makes sure there is an error to read before the messages are compared.
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(result.error().message(), expected.error().message());
}

}  // namespace
}  // namespace vexmo
