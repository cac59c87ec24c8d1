#include "keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "text.h"

namespace vexmo::release {
namespace {

// The key file holds the base64 of the 64-byte secret key and a line feed.
constexpr std::size_t kKeyFileTextSize = 88;
constexpr std::size_t kKeyFileReadLimit = 128;

std::string not_a_key(const std::filesystem::path& path) {
  return path.string() + " is not a vexmo-release secret key";
}

// Writes all of `text` to a file that must not exist yet, owner read and write only.
std::expected<void, std::string> write_new_private_file(const std::filesystem::path& path,
                                                        std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST)
      return std::unexpected(path.string() + " already exists; refusing to overwrite it");
    return std::unexpected("cannot create " + path.string() + ": " + system_error_text(errno));
  }
  // The umask may have taken bits away; the key file is exactly owner read and write.
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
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

}  // namespace

std::string to_base64(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

std::string public_key_base64(const SecretKey& secret) {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(public_key, secret.bytes.data());
  return to_base64(public_key, sizeof public_key);
}

std::expected<std::string, std::string> generate_key_pair(const std::filesystem::path& path) {
  SecretKey secret;
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(public_key, secret.bytes.data());
  std::string text = to_base64(secret.bytes.data(), secret.bytes.size()) + "\n";
  const auto written = write_new_private_file(path, text);
  sodium_memzero(text.data(), text.size());
  if (!written) return std::unexpected(written.error());
  return to_base64(public_key, sizeof public_key);
}

std::expected<void, std::string> read_secret_key(const std::filesystem::path& path,
                                                 SecretKey& secret) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected("cannot open " + path.string() + ": " + system_error_text(errno));
  std::array<char, kKeyFileReadLimit> text{};
  std::size_t size = 0;
  int error = 0;
  while (size < text.size()) {
    const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (error != 0)
    return std::unexpected("cannot read " + path.string() + ": " + system_error_text(error));

  if (size == kKeyFileTextSize + 1 && text[kKeyFileTextSize] == '\n') size = kKeyFileTextSize;
  std::size_t decoded = 0;
  const bool readable =
      size == kKeyFileTextSize &&
      sodium_base642bin(secret.bytes.data(), secret.bytes.size(), text.data(), size, nullptr,
                        &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
      decoded == secret.bytes.size();
  sodium_memzero(text.data(), text.size());
  if (!readable) return std::unexpected(not_a_key(path));

  // The second half must be the public key of the first: a damaged file must not sign.
  SecretKey rebuilt;
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(public_key, rebuilt.bytes.data(), secret.bytes.data());
  if (sodium_memcmp(rebuilt.bytes.data(), secret.bytes.data(), secret.bytes.size()) != 0) {
    return std::unexpected(not_a_key(path));
  }
  return {};
}

std::string sign_base64(const SecretKey& secret, std::string_view message) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret.bytes.data());
  return to_base64(signature, sizeof signature);
}

}  // namespace vexmo::release
