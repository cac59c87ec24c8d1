#include "install/sha256.h"

#include <openssl/err.h>

#include <string_view>

namespace vexmo {
namespace {

std::string openssl_error_text() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return text;
}

}  // namespace

std::expected<Sha256, std::string> Sha256::start() {
  Sha256 digest;
  const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  if (!sha256 || !digest.context_ ||
      EVP_DigestInit_ex(digest.context_.get(), sha256.get(), nullptr) != 1) {
    return std::unexpected(openssl_error_text());
  }
  return digest;
}

std::expected<void, std::string> Sha256::add(std::span<const char> bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    return std::unexpected(openssl_error_text());
  }
  return {};
}

std::expected<std::string, std::string> Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest, &digest_size) != 1) {
    return std::unexpected(openssl_error_text());
  }
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < digest_size; ++i) {
    text += kHexDigits[digest[i] >> 4];
    text += kHexDigits[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace vexmo
