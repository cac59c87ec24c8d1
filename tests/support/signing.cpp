#include "support/signing.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

namespace vexmo::test {
namespace {

std::string to_base64(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

}  // namespace

TestKey make_test_key() {
  if (sodium_init() < 0) std::abort();
  TestKey key;
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(public_key, key.secret.data());
  key.public_key_base64 = to_base64(public_key, sizeof public_key);
  return key;
}

std::string sign_manifest(const TestKey& key, std::string_view release_json) {
  const auto* message = reinterpret_cast<const unsigned char*>(release_json.data());
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, message, release_json.size(), key.secret.data());
  return R"({"payload":")" + to_base64(message, release_json.size()) + R"(","signature":")" +
         to_base64(signature, sizeof signature) + R"("})";
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (const unsigned char b : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

}  // namespace vexmo::test
