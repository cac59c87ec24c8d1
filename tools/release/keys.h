#pragma once

#include <sodium.h>

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexmo::release {

// A libsodium Ed25519 secret key (seed followed by the public key), wiped when it ends.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }

  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> bytes{};
};

// Standard base64 with padding, the form the manifest and the key setting use.
[[nodiscard]] std::string to_base64(const unsigned char* bytes, std::size_t size);

// The 44-character base64 public key that belongs to `secret`.
[[nodiscard]] std::string public_key_base64(const SecretKey& secret);

// Makes a key pair, stores the secret key in a new owner-only file at `path` (an existing file
// is never replaced) and returns the public key in base64.
[[nodiscard]] std::expected<std::string, std::string> generate_key_pair(
    const std::filesystem::path& path);

// Reads a secret key file written by generate_key_pair.
[[nodiscard]] std::expected<void, std::string> read_secret_key(const std::filesystem::path& path,
                                                               SecretKey& secret);

// The 64-byte Ed25519 signature of `message`, in base64.
[[nodiscard]] std::string sign_base64(const SecretKey& secret, std::string_view message);

}  // namespace vexmo::release
