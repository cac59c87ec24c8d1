#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexmo::release {

// The base64 symbols of a vexmo-release secret key before its "==".
inline constexpr std::size_t kKeySymbols = 86;

// Looks for a secret key in bytes fed in pieces. A vexmo-release key is found wherever it stands:
// after "=", ":" or a quote (NAME=key, export KEY=key), whatever the whitespace and line ends
// around or inside it (a key wrapped over lines). A PEM private key of any algorithm is found by
// its BEGIN line.
class SecretScan {
 public:
  SecretScan() = default;
  SecretScan(const SecretScan&) = delete;
  SecretScan& operator=(const SecretScan&) = delete;
  ~SecretScan();

  void feed(std::string_view bytes);
  // What the bytes are or hold, for a message ("a vexmo-release secret key", "a file that holds
  // a PEM private key"), or nothing.
  [[nodiscard]] std::optional<std::string_view> found() const;

 private:
  void symbol(char c);
  void padding();

  std::array<char, kKeySymbols> recent_{};  // the last symbols of the run, as a ring
  std::size_t symbols_ = 0;                 // in the run, whitespace between them skipped
  int padding_ = 0;                         // "=" after the run
  std::size_t keys_ = 0;
  std::uint64_t visible_ = 0;  // bytes that are not whitespace
  bool pem_ = false;
  std::string tail_;  // the end of the last piece, for a BEGIN line cut in two
};

}  // namespace vexmo::release
