#pragma once

#include <chrono>
#include <expected>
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

// One GET over HTTP/1.1 and TLS, trusting only `trust_roots_pem`, with no proxy, no redirect
// followed, no cookies and no compression. A status of 400 or more fails without reading the
// body. The error is a one-line description.
[[nodiscard]] std::expected<void, std::string> https_get(const std::string& url,
                                                         std::string_view trust_roots_pem,
                                                         HttpsLimits limits,
                                                         HttpsReceiver& receiver);

}  // namespace vexmo
