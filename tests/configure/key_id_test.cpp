// The configure-time key check (cmake/key_id.c, built for the build machine) must judge keys as
// libsodium does and print the same key id that vexmo-release prints.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Key = std::array<unsigned char, crypto_core_ed25519_BYTES>;

std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

// What the check should print for a key: the key id, or "-" for a key no manifest verifies under.
std::string expected_verdict(const Key& key) {
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return "-";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.data(), key.size());
  char hex[17];
  sodium_bin2hex(hex, sizeof hex, digest, 8);
  return hex;
}

// Runs the check on the texts; one line of output each.
std::vector<std::string> run_check(const std::vector<std::string>& texts) {
  std::string command = VEXMO_KEY_ID_PROGRAM;
  for (const auto& text : texts) command += " '" + text + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<std::string> lines;
  std::array<char, 256> line{};
  while (fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string text = line.data();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  EXPECT_EQ(pclose(pipe), 0);
  return lines;
}

TEST(KeyIdCheck, JudgesKeysAsLibsodiumDoes) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<Key> keys;
  // Keys as keygen makes them, random bytes (about half decode to a point, few of those lie in
  // the prime-order group), and each of them with the sign bit flipped.
  for (int i = 0; i < 150; i++) {
    Key public_key;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key;
    crypto_sign_keypair(public_key.data(), secret_key.data());
    keys.push_back(public_key);
    Key random;
    randombytes_buf(random.data(), random.size());
    keys.push_back(random);
  }
  for (std::size_t i = 0, n = keys.size(); i < n; i++) {
    Key flipped = keys[i];
    flipped[31] ^= 0x80;
    keys.push_back(flipped);
  }
  // Points of small order and mixed order, y = p - 1 and y at or above p.
  Key identity{1};
  keys.push_back(identity);
  Key order_two{};
  order_two[0] = 0xec;
  for (int i = 1; i < 31; i++) order_two[i] = 0xff;
  order_two[31] = 0x7f;
  keys.push_back(order_two);
  Key mixed;
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), keys[0].data(), order_two.data()), 0);
  keys.push_back(mixed);
  Key y_is_p = order_two;
  y_is_p[0] = 0xed;
  keys.push_back(y_is_p);
  Key y_is_p_plus_one = order_two;
  y_is_p_plus_one[0] = 0xee;
  keys.push_back(y_is_p_plus_one);
  for (int k = 0; k < 8; k++) {
    Key small{};
    small[0] = static_cast<unsigned char>(k);
    keys.push_back(small);
  }

  std::vector<std::string> texts;
  for (const auto& key : keys) texts.push_back(base64(key.data(), key.size()));
  const auto lines = run_check(texts);
  ASSERT_EQ(lines.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); i++) {
    SCOPED_TRACE(texts[i]);
    const std::string verdict = lines[i].starts_with("- ") ? "-" : lines[i];
    EXPECT_EQ(verdict, expected_verdict(keys[i]));
  }
}

TEST(KeyIdCheck, SaysWhatIsWrongWithAKey) {
  const Key zero{};
  const Key identity{1};
  Key no_point;
  no_point.fill(2);
  const unsigned char secret[crypto_sign_SECRETKEYBYTES]{};
  const struct {
    std::string text;
    std::string verdict;
  } cases[] = {
      {base64(zero.data(), zero.size()), "- all zero"},
      {base64(identity.data(), identity.size()), "- a point of small order"},
      {base64(no_point.data(), no_point.size()), "- no point of the curve"},
      {base64(secret, 31), "- not 44 characters of base64 holding 32 bytes"},
      {base64(secret, sizeof secret), "- not 44 characters of base64 holding 32 bytes"},
      // The unused low bits of the last symbol are not zero.
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURr=",
       "- not 44 characters of base64 holding 32 bytes"},
      {"11qYAYKxCrfVS-7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
       "- not 44 characters of base64 holding 32 bytes"},
      // RFC 8032's first test key.
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "21fe31dfa154a261"},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  const auto lines = run_check(texts);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(lines[i], cases[i].verdict);
  }
}

}  // namespace
