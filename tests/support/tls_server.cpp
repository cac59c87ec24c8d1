#include "support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vexmo::test {
namespace {

constexpr std::size_t kMaxRequestHead = 16 * 1024;
constexpr std::size_t kPieceSize = 1024;
constexpr int kAcceptPollMs = 50;

[[noreturn]] void fail(const std::string& what) {
  std::string text = what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

// --- Certificates -------------------------------------------------------------------------------

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// An EC P-256 key, or an RSA key of `rsa_bits` bits.
KeyPtr make_key(int rsa_bits = 0) {
  KeyPtr key(rsa_bits != 0 ? EVP_RSA_gen(static_cast<unsigned int>(rsa_bits)) : EVP_EC_gen("P-256"),
             &EVP_PKEY_free);
  if (!key) fail("key generation failed");
  return key;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) fail("bad certificate extension " + value);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// An unsigned certificate for `key` named `common_name`, issued by `issuer` (by itself when the
// issuer is null).
CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  CertPtr cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  std::array<unsigned char, 16> serial{};
  RAND_bytes(serial.data(), serial.size());
  serial[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(serial.data(), serial.size(), nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  return cert;
}

void sign(X509* cert, EVP_PKEY* key, const EVP_MD* digest = EVP_sha256()) {
  if (X509_sign(cert, key, digest) == 0) fail("certificate signing failed");
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// --- Serving ------------------------------------------------------------------------------------

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The request target of "GET /path HTTP/1.1", or nothing when the head is not a request line.
std::optional<std::string> request_target(const std::string& head) {
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string::npos || last == first) return std::nullopt;
  return line.substr(first + 1, last - first - 1);
}

// macOS has no SOCK_CLOEXEC and no accept4, so the flag goes on right after. A child forked by
// another thread in between would at most hold a test connection open until it exits.
int close_on_exec(int fd) {
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void set_socket_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& dns_names) {
  std::string names = "IP:127.0.0.1";
  for (const auto& dns : dns_names) names += ",DNS:" + dns;
  return make_test_pki_for({.alt_names = names});
}

TestPki make_test_pki_for(const ServerCertificate& wanted) {
  std::array<unsigned char, 8> tag{};
  RAND_bytes(tag.data(), tag.size());
  const std::string suffix = hex(tag.data(), tag.size());

  const KeyPtr ca_key = make_key();
  const CertPtr ca = make_cert(ca_key.get(), "Vexmo Test CA " + suffix, nullptr);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), ca_key.get());

  const KeyPtr server_key = make_key(wanted.rsa_bits);
  const CertPtr server = make_cert(server_key.get(), wanted.common_name, ca.get());
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  if (!wanted.alt_names.empty()) {
    add_extension(server.get(), ca.get(), NID_subject_alt_name, wanted.alt_names);
  }
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  sign(server.get(), ca_key.get(), wanted.sha1 ? EVP_sha1() : EVP_sha256());

  return TestPki{
      .ca_pem = cert_pem(ca.get()),
      .cert_pem = cert_pem(server.get()),
      .key_pem = key_pem(server_key.get()),
  };
}

struct TlsServer::Impl {
  Handler handler;
  Options options;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> requests{0};
  std::atomic<int> resumed{0};
  mutable std::mutex mutex;
  int connection_fd = -1;  // the connection being served, so that stopping can cut it short
  std::string last_request;
  std::thread thread;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    SSL_CTX_free(ctx);
  }
  void run();
  void serve(int fd);
  bool send_all(SSL* ssl, std::string_view bytes);
  void answer(SSL* ssl, const Response& response);
};

void TlsServer::Impl::run() {
  // A client that hangs up mid-body must not kill the test process: keep SIGPIPE pending on this
  // thread only, so that the write just fails.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  while (!stopping) {
    pollfd waiting{.fd = listen_fd, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, kAcceptPollMs) <= 0) continue;
    const int fd = close_on_exec(::accept(listen_fd, nullptr, nullptr));
    if (fd < 0) continue;
    {
      // The destructor sets `stopping` before it looks for a connection to cut short.
      const std::lock_guard lock(mutex);
      connection_fd = fd;
      if (stopping) ::shutdown(fd, SHUT_RDWR);
    }
    set_socket_timeout(fd, options.io_timeout);
    serve(fd);
    {
      const std::lock_guard lock(mutex);
      connection_fd = -1;
    }
    ::close(fd);
  }
}

void TlsServer::Impl::serve(int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    if (SSL_session_reused(ssl) == 1) ++resumed;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto target =
        head.find("\r\n\r\n") != std::string::npos ? request_target(head) : std::nullopt;
    if (target) {
      {
        const std::lock_guard lock(mutex);
        last_request = head.substr(0, head.find("\r\n\r\n") + 2);
      }
      ++requests;
      Response response;
      try {
        response = handler(*target);
      } catch (...) {
        response = Response{};
        response.status = 500;
        response.body = "handler failed\n";
      }
      answer(ssl, response);
      SSL_shutdown(ssl);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
}

bool TlsServer::Impl::send_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping) return false;
    std::size_t written = 0;
    if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) != 1) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

void TlsServer::Impl::answer(SSL* ssl, const Response& response) {
  std::ifstream file;
  std::uint64_t length = response.body.size();
  if (!response.body_file.empty()) {
    file.open(response.body_file, std::ios::binary);
    std::error_code error;
    length = std::filesystem::file_size(response.body_file, error);
    if (!file || error) return;
  }

  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (response.content_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!send_all(ssl, head)) return;

  // Large pieces unless trickling, when every 1 KiB piece waits first.
  const std::size_t piece = response.trickle.count() > 0 ? kPieceSize : 64 * kPieceSize;
  std::string buffer(piece, '\0');
  std::uint64_t sent = 0;
  while (sent < length) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece, length - sent));
    if (response.trickle.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + response.trickle;
      while (!stopping && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
      }
    }
    std::string_view bytes;
    if (file.is_open()) {
      file.read(buffer.data(), static_cast<std::streamsize>(size));
      if (static_cast<std::size_t>(file.gcount()) != size) return;
      bytes = std::string_view(buffer.data(), size);
    } else {
      bytes = std::string_view(response.body).substr(static_cast<std::size_t>(sent), size);
    }
    if (!send_all(ssl, bytes)) return;
    sent += size;
  }
}

TlsServer::TlsServer(const TestPki& pki, Handler handler)
    : TlsServer(pki, std::move(handler), Options{}) {}

TlsServer::TlsServer(const TestPki& pki, Handler handler, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);

  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr) fail("SSL_CTX_new failed");
  // The server presents whatever certificate a test made, weak ones included: judging it is the
  // client's part.
  SSL_CTX_set_security_level(impl_->ctx, 0);
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  if (const int newest = impl_->options.max_tls_version; newest != 0) {
    SSL_CTX_set_max_proto_version(impl_->ctx, newest);
    if (newest < TLS1_2_VERSION) {
      SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_VERSION);
      SSL_CTX_set_security_level(impl_->ctx, 0);
    }
  }
  {
    // The certificate file may carry intermediates after the leaf.
    BioPtr bio(BIO_new_mem_buf(pki.cert_pem.data(), static_cast<int>(pki.cert_pem.size())),
               &BIO_free);
    X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (leaf == nullptr || SSL_CTX_use_certificate(impl_->ctx, leaf) != 1) {
      X509_free(leaf);
      fail("cannot load the server certificate");
    }
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      SSL_CTX_add_extra_chain_cert(impl_->ctx, extra);
    }
    ERR_clear_error();
  }
  {
    BioPtr bio(BIO_new_mem_buf(pki.key_pem.data(), static_cast<int>(pki.key_pem.size())),
               &BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    const bool loaded = key != nullptr && SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!loaded || SSL_CTX_check_private_key(impl_->ctx) != 1) {
      fail("cannot load the server key");
    }
  }

  impl_->listen_fd = close_on_exec(::socket(AF_INET, SOCK_STREAM, 0));
  if (impl_->listen_fd < 0) fail("socket failed");
  const int on = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(impl_->options.port);
  if (::inet_pton(AF_INET, impl_->options.address.c_str(), &address.sin_addr) != 1) {
    fail("bad listening address " + impl_->options.address);
  }
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, 16) != 0) {
    const int error = errno;
    throw std::runtime_error("cannot listen on " + impl_->options.address + ":" +
                             std::to_string(impl_->options.port) + ": " + std::strerror(error));
  }
  socklen_t size = sizeof address;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &size);
  impl_->port = ntohs(address.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

TlsServer::~TlsServer() {
  impl_->stopping = true;
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->connection_fd >= 0) ::shutdown(impl_->connection_fd, SHUT_RDWR);
  }
  impl_->thread.join();
}

std::uint16_t TlsServer::port() const {
  return impl_->port;
}

std::string TlsServer::host() const {
  return impl_->options.address + ":" + std::to_string(impl_->port);
}

int TlsServer::requests() const {
  return impl_->requests;
}

int TlsServer::resumed() const {
  return impl_->resumed;
}

std::string TlsServer::last_request() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->last_request;
}

}  // namespace vexmo::test
