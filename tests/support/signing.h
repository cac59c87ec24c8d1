#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vexmo::test {

// A fresh Ed25519 key pair made at test time.
struct TestKey {
  std::string public_key_base64;           // the 44-character form the build setting takes
  std::array<unsigned char, 64> secret{};  // libsodium's secret key
};
[[nodiscard]] TestKey make_test_key();

// The envelope {"payload": base64(release_json), "signature": base64(sig)} signed with `key`.
[[nodiscard]] std::string sign_manifest(const TestKey& key, std::string_view release_json);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits, as a release names its payload.
[[nodiscard]] std::string sha256_hex(const std::string& bytes);

}  // namespace vexmo::test
