#include "platform/https.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vexmo {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One exchange's state, shared by curl's callbacks.
struct Exchange {
  CURL* curl;
  HttpsReceiver& receiver;
  HeaderFields fields;
  bool headers_delivered = false;
  long refused_status = 0;  // set when the final response's status is 400 or more
};

std::string trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Called once per header line, the status line and the closing empty line included. A new status
// line starts a new response (an informational 1xx response may come first). Trailer fields of a
// chunked body come here too, after the body; they are not passed on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (exchange.headers_delivered) return length;

  if (line.starts_with("HTTP/")) {
    exchange.fields.clear();
    return length;
  }
  if (line != "\r\n" && line != "\n") {
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      exchange.fields.emplace_back(trim_spaces(line.substr(0, colon)),
                                   trim_spaces(line.substr(colon + 1)));
    }
    return length;
  }

  long status = 0;
  curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an informational response; the real one follows
  if (status >= 400) {
    exchange.refused_status = status;
    return 0;  // stop before the body
  }
  exchange.headers_delivered = true;
  return exchange.receiver.headers(exchange.fields) ? length : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  const std::size_t length = size * count;
  return exchange.receiver.body(std::span<const char>(data, length)) ? length : 0;
}

}  // namespace

std::expected<void, std::string> https_get(const std::string& url, std::string_view trust_roots_pem,
                                           HttpsLimits limits, HttpsReceiver& receiver) {
  init_curl_once();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                   &curl_easy_cleanup);
  if (!handle) return std::unexpected(std::string("cannot create an HTTPS client"));
  CURL* curl = handle.get();

  Exchange exchange{.curl = curl, .receiver = receiver, .fields = {}};
  char error_text[CURL_ERROR_SIZE] = {};
  // curl copies the roots, so the view need not outlive the setup.
  curl_blob roots{.data = const_cast<char*>(trust_roots_pem.data()),
                  .len = trust_roots_pem.size(),
                  .flags = CURL_BLOB_COPY};

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // empty: no proxy, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));

  // Only the given roots: the build may have compiled in a CA file or folder, and neither the
  // system's store nor its trust settings may widen what the program trusts.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

  const CURLcode result = curl_easy_perform(curl);
  if (exchange.refused_status != 0) {
    return std::unexpected(url + " returned HTTP status " +
                           std::to_string(exchange.refused_status));
  }
  if (result != CURLE_OK) {
    return std::unexpected(error_text[0] != '\0' ? std::string(error_text)
                                                 : std::string(curl_easy_strerror(result)));
  }
  return {};
}

}  // namespace vexmo
