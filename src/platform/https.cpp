#include "platform/https.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "timeline.h"

namespace vexmo {
namespace {

// Why no fetch can be made, or nothing once libcurl is ready.
std::string start_curl() {
  if (auto ignored = ignore_openssl_configuration(); !ignored) return ignored.error();
  // Only OpenSSL with the given roots: another backend may consult the system's trust store.
  const CURLsslset selected = curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
  if (selected != CURLSSLSET_OK && selected != CURLSSLSET_TOO_LATE) {
    return "libcurl cannot use OpenSSL for TLS \u2014 build against libcurl's OpenSSL flavour";
  }
  if (const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT); result != CURLE_OK) {
    return std::string("libcurl failed to start: ") + curl_easy_strerror(result);
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const std::string_view backend = info->ssl_version != nullptr ? info->ssl_version : "";
  if (!backend.starts_with("OpenSSL/")) {
    return "libcurl uses " + (backend.empty() ? std::string("no TLS") : std::string(backend)) +
           ", not OpenSSL \u2014 build against libcurl's OpenSSL flavour";
  }
  return {};
}

// Started once per process; the outcome holds for every fetch.
const std::string& curl_start_failure() {
  static const std::string failure = start_curl();
  return failure;
}

// Collects an exchange's settings; the first one libcurl refuses fails the whole setup, so no
// fetch runs with a setting missing.
class Setup {
 public:
  explicit Setup(CURL* curl) : curl_(curl) {}

  template <typename Value>
  void set(CURLoption option, Value value) {
    if (failed_ != CURLE_OK) return;
    if (const CURLcode result = curl_easy_setopt(curl_, option, value); result != CURLE_OK) {
      failed_ = result;
      failed_option_ = option;
    }
  }

  [[nodiscard]] std::expected<void, std::string> result() const {
    if (failed_ == CURLE_OK) return {};
    const curl_easyoption* known = curl_easy_option_by_id(failed_option_);
    const std::string name = known != nullptr ? std::string("CURLOPT_") + known->name
                                              : "option " + std::to_string(failed_option_);
    return std::unexpected("libcurl refused " + name + ": " + curl_easy_strerror(failed_));
  }

 private:
  CURL* curl_;
  CURLcode failed_ = CURLE_OK;
  CURLoption failed_option_{};
};

using TrustStore = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// The trust roots as OpenSSL holds them, read from PEM text: every certificate and every
// revocation list in it, each decoded by OpenSSL. The flags are those libcurl gives the store it
// fills itself: chains are built from the roots first, and a root need not be self-signed.
std::expected<TrustStore, std::string> parse_trust_roots(std::string_view pem) {
  const std::string failure = "error importing CA certificate blob";
  TrustStore store(X509_STORE_new(), &X509_STORE_free);
  if (!store || pem.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(failure);
  const std::unique_ptr<BIO, decltype(&BIO_free)> text(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!text) return std::unexpected(failure);
  int added = 0;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  bool ok = true;
  while (ok && PEM_read_bio(text.get(), &name, &header, &data, &length) == 1) {
    const std::string_view kind = name;
    const unsigned char* bytes = data;
    const bool plain = kind == "CERTIFICATE" || kind == "X509 CERTIFICATE";
    if (plain || kind == "TRUSTED CERTIFICATE") {
      X509* certificate =
          plain ? d2i_X509(nullptr, &bytes, length) : d2i_X509_AUX(nullptr, &bytes, length);
      ok = certificate != nullptr && X509_STORE_add_cert(store.get(), certificate) == 1;
      X509_free(certificate);
      added += ok;
    } else if (kind == "X509 CRL") {
      X509_CRL* list = d2i_X509_CRL(nullptr, &bytes, length);
      ok = list != nullptr && X509_STORE_add_crl(store.get(), list) == 1;
      X509_CRL_free(list);
      added += ok;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (!ok || added == 0) return std::unexpected(failure);
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The parsed roots of the text given last, kept for the whole process: parsing a bundle of
// public roots costs more than the rest of a handshake, and the program's roots never change.
// The caller gets its own reference.
std::expected<TrustStore, std::string> trust_roots(std::string_view pem) {
  static std::mutex guard;
  static std::string cached_pem;
  static X509_STORE* cached = nullptr;  // lives as long as the process
  const std::lock_guard lock(guard);
  if (cached == nullptr || cached_pem != pem) {
    auto parsed = parse_trust_roots(pem);
    if (!parsed) return std::unexpected(parsed.error());
    X509_STORE_free(cached);
    cached = parsed->release();
    cached_pem = pem;
  }
  if (X509_STORE_up_ref(cached) != 1) {
    return std::unexpected(std::string("error importing CA certificate blob"));
  }
  return TrustStore(cached, &X509_STORE_free);
}

// The program's own TLS policy, applied to every connection's OpenSSL context so that it holds
// whatever defaults the library was built with: only the given roots are trusted, the
// certificate names the download host in its subjectAltName (never only in its common name, and
// a wildcard covers one whole leftmost label), and keys and signatures meet security level 2
// (RSA 2048 bits, no SHA-1).
class TlsPolicy {
 public:
  static constexpr int kSecurityLevel = 2;
  static constexpr unsigned int kHostFlags =
      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

  TlsPolicy(std::string host, X509_STORE* roots) : host_(std::move(host)), roots_(roots) {}

  // False when an OpenSSL call fails; failure() then says which.
  bool apply(SSL_CTX* ctx) {
    // libcurl calls this after its own certificate settings, so the store it may have filled
    // is replaced whole.
    SSL_CTX_set1_cert_store(ctx, roots_);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (param == nullptr) return fail("SSL_CTX_get0_param");
    X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
    if (is_address(host_)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str()) != 1) {
        return fail("X509_VERIFY_PARAM_set1_ip_asc");
      }
    } else if (X509_VERIFY_PARAM_set1_host(param, host_.data(), host_.size()) != 1) {
      return fail("X509_VERIFY_PARAM_set1_host");
    }
    SSL_CTX_set_security_level(ctx, kSecurityLevel);
    // The setter returns nothing; reading the level back is its check.
    if (SSL_CTX_get_security_level(ctx) != kSecurityLevel) {
      return fail("SSL_CTX_set_security_level");
    }
    return true;
  }

  [[nodiscard]] bool failed() const { return failed_call_ != nullptr; }

  [[nodiscard]] std::string failure() const {
    std::string text = std::string("OpenSSL refused ") + failed_call_;
    if (reason_ != 0) {
      char buffer[256];
      ERR_error_string_n(reason_, buffer, sizeof buffer);
      text += std::string(": ") + buffer;
    }
    return text;
  }

 private:
  static bool is_address(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  }

  bool fail(const char* call) {
    failed_call_ = call;
    reason_ = ERR_get_error();
    ERR_clear_error();
    return false;
  }

  std::string host_;
  X509_STORE* roots_;
  const char* failed_call_ = nullptr;
  unsigned long reason_ = 0;
};

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* context) {
  auto& policy = *static_cast<TlsPolicy*>(context);
  return policy.apply(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

// The host part of an https URL as OpenSSL compares it: no port, no brackets around an IPv6
// address.
std::expected<std::string, std::string> host_of(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return std::unexpected(std::string("cannot create a URL parser"));
  char* part = nullptr;
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_OK) code = curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0);
  if (code != CURLUE_OK) {
    return std::unexpected("no host name in " + url + ": " + curl_url_strerror(code));
  }
  std::string host(part);
  curl_free(part);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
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

// The phases of one exchange by libcurl's own clock, for the timeline build.
void mark_phases(CURL* curl, std::chrono::steady_clock::time_point started) {
  const std::pair<CURLINFO, std::string_view> phases[] = {
      {CURLINFO_CONNECT_TIME_T, "https connect"},
      {CURLINFO_APPCONNECT_TIME_T, "https TLS handshake"},
      {CURLINFO_STARTTRANSFER_TIME_T, "https request to first byte"},
      {CURLINFO_TOTAL_TIME_T, "https body"},
  };
  for (const auto& [info, name] : phases) {
    curl_off_t microseconds = 0;
    if (curl_easy_getinfo(curl, info, &microseconds) == CURLE_OK) {
      timeline_mark_at(name, started + std::chrono::microseconds(microseconds));
    }
  }
}

}  // namespace

struct HttpsSession::State {
  State() {
    if (!curl_start_failure().empty()) return;
    share = curl_share_init();
    if (share != nullptr &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }
  ~State() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // libcurl tells sessions apart by host, port and its own settings, but the roots are not among
  // them: a session is offered only to exchanges that would have verified it the same way.
  CURLSH* share_for(X509_STORE* exchange_roots, const std::string& exchange_host) {
    if (share == nullptr) return nullptr;
    if (!roots) {
      if (X509_STORE_up_ref(exchange_roots) != 1) return nullptr;
      roots.reset(exchange_roots);
      host = exchange_host;
    }
    return roots.get() == exchange_roots && host == exchange_host ? share : nullptr;
  }

  CURLSH* share = nullptr;
  TrustStore roots{nullptr, &X509_STORE_free};  // those of the first exchange, kept alive
  std::string host;
};

HttpsSession::HttpsSession() : state_(std::make_unique<State>()) {}
HttpsSession::~HttpsSession() = default;

std::expected<void, std::string> ignore_openssl_configuration() {
  // OpenSSL reads its configuration on the first initialisation that asks for it and never
  // after; asking for none first keeps out every later request, libcurl's included.
  static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1 &&
                              OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  if (!started) return std::unexpected(std::string("OpenSSL failed to start"));
  return {};
}

std::expected<void, std::string> https_get(const std::string& url, std::string_view trust_roots_pem,
                                           HttpsLimits limits, HttpsReceiver& receiver,
                                           std::string_view host, HttpsSession* session) {
  if (const std::string& failure = curl_start_failure(); !failure.empty()) {
    return std::unexpected(failure);
  }
  const auto expected_host = host_of(host.empty() ? url : "https://" + std::string(host) + "/");
  if (!expected_host) return std::unexpected(expected_host.error());
  const auto roots = trust_roots(trust_roots_pem);
  if (!roots) return std::unexpected(roots.error());
  TlsPolicy policy(*expected_host, roots->get());
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                   &curl_easy_cleanup);
  if (!handle) return std::unexpected(std::string("cannot create an HTTPS client"));
  CURL* curl = handle.get();

  Exchange exchange{.curl = curl, .receiver = receiver, .fields = {}};
  char error_text[CURL_ERROR_SIZE] = {};
  constexpr char* kNone = nullptr;

  Setup setup(curl);
  setup.set(CURLOPT_ERRORBUFFER, error_text);
  setup.set(CURLOPT_URL, url.c_str());
  setup.set(CURLOPT_HTTPGET, 1L);
  setup.set(CURLOPT_PROTOCOLS_STR, "https");
  setup.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  setup.set(CURLOPT_FOLLOWLOCATION, 0L);
  setup.set(CURLOPT_PROXY, "");  // empty: no proxy, whatever the environment says
  setup.set(CURLOPT_NOSIGNAL, 1L);
  setup.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  setup.set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));

  // Only the given roots, which the policy puts in place: the build may have compiled in a CA
  // file or folder, and neither the system's store nor its trust settings may widen what the
  // program trusts.
  setup.set(CURLOPT_CAINFO, kNone);
  setup.set(CURLOPT_CAPATH, kNone);
  setup.set(CURLOPT_SSL_VERIFYPEER, 1L);
  setup.set(CURLOPT_SSL_VERIFYHOST, 2L);
  setup.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  setup.set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  setup.set(CURLOPT_SSL_CTX_DATA, &policy);

  setup.set(CURLOPT_HEADERFUNCTION, &on_header);
  setup.set(CURLOPT_HEADERDATA, &exchange);
  setup.set(CURLOPT_WRITEFUNCTION, &on_body);
  setup.set(CURLOPT_WRITEDATA, &exchange);
  if (CURLSH* share =
          session != nullptr ? session->state().share_for(roots->get(), *expected_host) : nullptr) {
    setup.set(CURLOPT_SHARE, share);
  }
  if (auto ready = setup.result(); !ready) return std::unexpected(ready.error());

  const auto started = std::chrono::steady_clock::now();
  timeline_mark_at("https client setup", started);
  const CURLcode result = curl_easy_perform(curl);
  mark_phases(curl, started);
  if (policy.failed()) return std::unexpected(policy.failure());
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
