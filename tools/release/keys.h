#pragma once

#include <sodium.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmo::release {

// Bytes in guarded memory (libsodium's sodium_malloc: locked into RAM, fenced by pages that may
// not be touched), wiped and freed when the value ends.
class GuardedBytes {
 public:
  [[nodiscard]] static std::expected<GuardedBytes, std::string> allocate(std::size_t size);
  GuardedBytes(GuardedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  GuardedBytes& operator=(GuardedBytes&&) = delete;
  ~GuardedBytes() { sodium_free(data_); }

  [[nodiscard]] unsigned char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  GuardedBytes(unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  unsigned char* data_;
  std::size_t size_;
};

// A libsodium Ed25519 secret key (seed followed by the public key), in guarded memory.
struct SecretKey {
  GuardedBytes bytes;
};

// Keeps the secret key out of core dumps and out of other processes' reach for the rest of the
// process: no core file, and on Linux not dumpable (no ptrace by the same user either).
[[nodiscard]] std::expected<void, std::string> forbid_core_dumps();

// Standard base64 with padding, the form the manifest and the key setting use.
[[nodiscard]] std::string to_base64(const unsigned char* bytes, std::size_t size);

// The 44-character base64 public key that belongs to `secret`, and its key id.
[[nodiscard]] std::string public_key_base64(const SecretKey& secret);
[[nodiscard]] std::string key_id(const SecretKey& secret);

// The short name of a public key: the first 8 bytes of its SHA-256, in hexadecimal.
[[nodiscard]] std::string key_id(const unsigned char (&public_key)[crypto_sign_PUBLICKEYBYTES]);
// The same for a key in base64; the error says why it is no Ed25519 public key.
[[nodiscard]] std::expected<std::string, std::string> key_id_of(std::string_view public_key);

// Where keygen puts the public key of the secret key at `secret_path`: beside it, ".pub" added.
[[nodiscard]] std::filesystem::path public_key_path(const std::filesystem::path& secret_path);

// Makes a key pair, stores the secret key in a new owner-only file at `path` and the public key
// in base64 in a new file at public_key_path(path) (an existing file is never replaced), and
// returns the public key in base64.
[[nodiscard]] std::expected<std::string, std::string> generate_key_pair(
    const std::filesystem::path& path);

// Whether `text` is the content of a secret key file, whatever its permissions.
[[nodiscard]] bool looks_like_secret_key(std::string_view text);

// Reads a secret key file written by generate_key_pair, refusing a symbolic link, a public key
// file, and one that another user owns or that anyone but its owner may read or write.
[[nodiscard]] std::expected<SecretKey, std::string> read_secret_key(
    const std::filesystem::path& path);

// The public keys this build's updaters trust (the build setting, comma-separated), in base64.
[[nodiscard]] std::vector<std::string> built_in_public_keys();

// The 64-byte Ed25519 signature of `message`, in base64.
[[nodiscard]] std::string sign_base64(const SecretKey& secret, std::string_view message);

}  // namespace vexmo::release
