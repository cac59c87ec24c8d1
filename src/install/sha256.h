#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

namespace vexmo {

// A SHA-256 computation fed piece by piece. An error is OpenSSL's description.
class Sha256 {
 public:
  [[nodiscard]] static std::expected<Sha256, std::string> start();
  [[nodiscard]] std::expected<void, std::string> add(std::span<const char> bytes);
  // The digest as 64 lower-case hexadecimal digits; ends the computation.
  [[nodiscard]] std::expected<std::string, std::string> hex();

 private:
  Sha256() = default;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_{EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free};
};

}  // namespace vexmo
