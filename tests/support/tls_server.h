#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexmo::test {

// A certificate authority and a server certificate for 127.0.0.1 and localhost, made at call time.
struct TestPki {
  std::string ca_pem;    // what a client must trust
  std::string cert_pem;  // the server's certificate, issued by the CA
  std::string key_pem;   // the server's private key
};
[[nodiscard]] TestPki make_test_pki(const std::vector<std::string>& dns_names = {"localhost"});

// A server certificate made to order, for tests of what a client accepts.
struct ServerCertificate {
  std::string common_name = "Vexmo Test Server";
  std::string alt_names{};  // subjectAltName in OpenSSL's form ("DNS:a,IP:127.0.0.1"); empty: none
  int rsa_bits = 0;         // the key's size when RSA; 0: an EC P-256 key
  bool sha1 = false;        // signed with SHA-1 rather than SHA-256
};
[[nodiscard]] TestPki make_test_pki_for(const ServerCertificate& server);

// What the server answers to one request.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::string body;
  std::filesystem::path body_file;  // when set, the body is streamed from this file instead
  bool content_length = true;       // send Content-Length (otherwise the connection close ends it)
  std::chrono::milliseconds trickle{0};  // pause before each 1 KiB piece of the body
};

// An HTTPS/1.1 server on 127.0.0.1 at an ephemeral port, one connection at a time, served on a
// thread of its own until the value ends. Every connection is bounded in time.
class TlsServer {
 public:
  using Handler = std::function<Response(const std::string& path)>;
  // Where to listen and how long one connection may stall a read or write.
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: an ephemeral port
    std::chrono::milliseconds io_timeout{5000};
    // The newest TLS version spoken, as OpenSSL numbers it (TLS1_2_VERSION...); 0: the newest
    // there is. Below TLS 1.2 the oldest versions are allowed too, at security level 0.
    int max_tls_version = 0;
  };
  TlsServer(const TestPki& pki, Handler handler);
  TlsServer(const TestPki& pki, Handler handler, Options options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string host() const;          // "<address>:<port>", a download host setting
  [[nodiscard]] int requests() const;              // requests received so far
  [[nodiscard]] int resumed() const;               // handshakes that resumed a TLS session
  [[nodiscard]] std::string last_request() const;  // the latest request line and header fields

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmo::test
