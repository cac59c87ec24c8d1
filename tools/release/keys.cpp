#include "keys.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ranges>

#include "build_config.h"
#include "manifest.h"
#include "platform/descriptor.h"
#include "text.h"

namespace vexmo::release {
namespace {

// The key file holds the base64 of the 64-byte secret key and a line feed.
constexpr std::size_t kKeyFileTextSize = 88;
constexpr std::size_t kKeyFileReadLimit = 128;
static_assert(sodium_base64_ENCODED_LEN(crypto_sign_SECRETKEYBYTES,
                                        sodium_base64_VARIANT_ORIGINAL) == kKeyFileTextSize + 1);

std::string not_a_key(const std::filesystem::path& path) {
  return path.string() + " is not a vexmo-release secret key";
}

// Writes all of `text` to a file that must not exist yet, with exactly the permission bits
// `mode`.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST)
      return std::unexpected(path.string() + " already exists; refusing to overwrite it");
    return std::unexpected("cannot create " + path.string() + ": " + system_error_text(errno));
  }
  // The umask may have taken bits away.
  int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
  while (error == 0 && !text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) return {};
  ::unlink(path.c_str());
  return std::unexpected("cannot write " + path.string() + ": " + system_error_text(error));
}

// Decodes the text of a key file into `secret` (crypto_sign_SECRETKEYBYTES), checking that its
// second half is the public key of its first: a damaged file must not sign.
bool decode_secret_key(std::string_view text, unsigned char* secret) {
  if (text.size() == kKeyFileTextSize + 1 && text.back() == '\n') text.remove_suffix(1);
  std::size_t decoded = 0;
  if (text.size() != kKeyFileTextSize ||
      sodium_base642bin(secret, crypto_sign_SECRETKEYBYTES, text.data(), text.size(), nullptr,
                        &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      decoded != crypto_sign_SECRETKEYBYTES) {
    return false;
  }
  auto rebuilt = GuardedBytes::allocate(crypto_sign_SECRETKEYBYTES);
  if (!rebuilt) return false;
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(public_key, rebuilt->data(), secret);
  return sodium_memcmp(rebuilt->data(), secret, crypto_sign_SECRETKEYBYTES) == 0;
}

// Refuses a key file that is not the user's own secret: owned by another user, or open to
// anyone else to read (a copy of the key) or to write (a key planted for us to sign with).
std::expected<void, std::string> check_key_file(const struct stat& status,
                                                const std::filesystem::path& path) {
  const std::string name = path.string();
  if (status.st_uid != ::geteuid()) {
    return std::unexpected(name + ": secret key is owned by another user (uid " +
                           std::to_string(status.st_uid) + ") \u2014 chown " +
                           std::to_string(::geteuid()) + " " + name);
  }
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return std::unexpected(name + ": secret key is readable by others \u2014 chmod 600 " + name);
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(name + ": secret key is writable by others \u2014 chmod 600 " + name);
  }
  return {};
}

// When `path` is a symbolic link, the message that says so and names the file it leads to.
std::optional<std::string> symbolic_link_refusal(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(path, error);
  if (error) return std::nullopt;
  if (target.is_relative()) target = (path.parent_path() / target).lexically_normal();
  return path.string() +
         " is a symbolic link; a secret key is read only from the file itself, "
         "never through a link \u2014 give --secret-key " +
         target.string();
}

// The text without one line end (LF or CRLF) and spaces before it.
std::string_view trim_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::expected<GuardedBytes, std::string> GuardedBytes::allocate(std::size_t size) {
  auto* data = static_cast<unsigned char*>(sodium_malloc(size));
  if (data == nullptr) return std::unexpected("cannot allocate guarded memory for the key");
  return GuardedBytes(data, size);
}

std::expected<void, std::string> forbid_core_dumps() {
  const rlimit none{.rlim_cur = 0, .rlim_max = 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return std::unexpected("cannot turn core dumps off: " + system_error_text(errno));
  }
#ifdef __linux__
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return std::unexpected("cannot turn core dumps off: " + system_error_text(errno));
  }
#endif
  return {};
}

std::string to_base64(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

std::string key_id(const unsigned char (&public_key)[crypto_sign_PUBLICKEYBYTES]) {
  constexpr std::size_t kIdBytes = 8;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, public_key, sizeof public_key);
  char hex[kIdBytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, kIdBytes);
  return hex;
}

std::expected<std::string, std::string> key_id_of(std::string_view public_key) {
  const auto bytes = decode_base64_strict(public_key);
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  if (!bytes || bytes->size() != sizeof key) {
    return std::unexpected("it is not 44 characters of base64 holding 32 bytes");
  }
  std::copy(bytes->begin(), bytes->end(), key);
  if (crypto_core_ed25519_is_valid_point(key) != 1) {
    return std::unexpected("its 32 bytes are no Ed25519 public key");
  }
  return key_id(key);
}

std::filesystem::path public_key_path(const std::filesystem::path& secret_path) {
  std::filesystem::path path = secret_path;
  path += ".pub";
  return path;
}

bool looks_like_secret_key(std::string_view text) {
  auto secret = GuardedBytes::allocate(crypto_sign_SECRETKEYBYTES);
  return secret && decode_secret_key(text, secret->data());
}

std::string public_key_base64(const SecretKey& secret) {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(public_key, secret.bytes.data());
  return to_base64(public_key, sizeof public_key);
}

std::string key_id(const SecretKey& secret) {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(public_key, secret.bytes.data());
  return key_id(public_key);
}

std::expected<std::string, std::string> generate_key_pair(const std::filesystem::path& path) {
  auto secret = GuardedBytes::allocate(crypto_sign_SECRETKEYBYTES);
  if (!secret) return std::unexpected(secret.error());
  // The file's text: the base64 and a line feed in place of the terminating NUL.
  auto text = GuardedBytes::allocate(kKeyFileTextSize + 1);
  if (!text) return std::unexpected(text.error());
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(public_key, secret->data());
  sodium_bin2base64(reinterpret_cast<char*>(text->data()), text->size(), secret->data(),
                    secret->size(), sodium_base64_VARIANT_ORIGINAL);
  text->data()[kKeyFileTextSize] = '\n';
  const auto written = write_new_file(
      path, std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), 0600);
  if (!written) return std::unexpected(written.error());
  std::string public_text = to_base64(public_key, sizeof public_key);
  if (auto beside = write_new_file(public_key_path(path), public_text + "\n", 0644); !beside) {
    ::unlink(path.c_str());
    return std::unexpected(beside.error());
  }
  return public_text;
}

std::expected<SecretKey, std::string> read_secret_key(const std::filesystem::path& path) {
  // No link followed, and no wait on a FIFO planted in its place.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.is_open()) {
    const int error = errno;
    if (auto link = symbolic_link_refusal(path)) return std::unexpected(std::move(*link));
    return std::unexpected("cannot open " + path.string() + ": " + system_error_text(error));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return std::unexpected("cannot read " + path.string() + ": " + system_error_text(errno));
  }
  if (!S_ISREG(status.st_mode)) return std::unexpected(not_a_key(path));

  auto text = GuardedBytes::allocate(kKeyFileReadLimit);
  if (!text) return std::unexpected(text.error());
  std::size_t size = 0;
  while (size < text->size()) {
    const ssize_t got = ::read(file.get(), text->data() + size, text->size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return std::unexpected("cannot read " + path.string() + ": " + system_error_text(errno));
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  const std::string_view content(reinterpret_cast<const char*>(text->data()), size);
  // Before the advice on permissions, which a public key file does not need.
  if (const auto id = key_id_of(trim_line_end(content))) {
    return std::unexpected(path.string() + " is a public key (key id " + *id +
                           "), not a secret key \u2014 give the secret key file, the one "
                           "keygen wrote without .pub");
  }
  if (auto checked = check_key_file(status, path); !checked) {
    return std::unexpected(checked.error());
  }
  auto secret = GuardedBytes::allocate(crypto_sign_SECRETKEYBYTES);
  if (!secret) return std::unexpected(secret.error());
  if (!decode_secret_key(content, secret->data())) return std::unexpected(not_a_key(path));
  return SecretKey{std::move(*secret)};
}

std::vector<std::string> built_in_public_keys() {
  return split_public_keys(build::manifest_public_key);
}

std::string sign_base64(const SecretKey& secret, std::string_view message) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret.bytes.data());
  return to_base64(signature, sizeof signature);
}

}  // namespace vexmo::release
