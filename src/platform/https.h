#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmo {

struct HttpsLimits {
  std::chrono::milliseconds connect;  // connection set-up, TLS included
  std::chrono::milliseconds total;    // the whole exchange, body included
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Receives one response. Either callback may stop the transfer by returning false; https_get
// then fails, and the receiver knows why.
class HttpsReceiver {
 public:
  virtual ~HttpsReceiver() = default;
  // Once, when the final response's header fields are in (status below 400), before any body.
  virtual bool headers(const HeaderFields& fields) = 0;
  // For each piece of the body, in order.
  virtual bool body(std::span<const char> bytes) = 0;
};

// The TLS sessions of one update cycle: a connection made through it resumes the session of an
// earlier one to the same host and port instead of a full handshake (the earlier one verified
// the certificate; resuming proves the server holds that session's secret). It serves the
// download host and trust roots of its first exchange only; an exchange with others makes its
// own session. Nothing else is shared. Used by one thread at a time.
class HttpsSession {
 public:
  HttpsSession();
  ~HttpsSession();
  HttpsSession(const HttpsSession&) = delete;
  HttpsSession& operator=(const HttpsSession&) = delete;

  struct State;
  [[nodiscard]] State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Keeps OpenSSL from reading any configuration file, named by OPENSSL_CONF or compiled in, so
// that nothing outside the program can load a provider or change its TLS settings. Has effect
// only before anything else in the process starts OpenSSL; https_get calls it first, and a
// program that uses OpenSSL before its first fetch calls it at start. Runs once; the error is
// what every later call returns too.
[[nodiscard]] std::expected<void, std::string> ignore_openssl_configuration();

// One GET over HTTP/1.1 and TLS 1.2 or later, trusting only `trust_roots_pem`, with no proxy, no
// redirect followed, no cookies and no compression. The server's certificate must name `host` (the
// download host: a name or an address, with or without a port; empty: the URL's own host) in its
// subjectAltName, where a wildcard stands for exactly one whole leftmost label; its subject's
// common name never counts. Keys and signatures must meet OpenSSL's security level 2 whatever the
// library's own default. It fails without connecting when libcurl's TLS backend is not OpenSSL or
// refuses one of the settings. A status of 400 or more fails without reading the body. The error
// is a one-line description. The roots are parsed once per process for each text given. With a
// session, a later exchange to the same host resumes the TLS session of an earlier one.
[[nodiscard]] std::expected<void, std::string> https_get(
    const std::string& url, std::string_view trust_roots_pem, HttpsLimits limits,
    HttpsReceiver& receiver, std::string_view host = {}, HttpsSession* session = nullptr);

}  // namespace vexmo
