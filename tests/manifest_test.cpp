/*
 * Exercises how a signed manifest text becomes a Release or a ManifestError, and how a Release
 * then yields rollout times. The helpers turn raw bytes into base64, signatures and envelopes, so
 * a test can alter one layer and leave the others valid; the Verify fixture holds one key pair per
 * test and sends its texts through verify_manifest. The expectations pin an order of stages: the
 * payload is decoded before the key is examined, and the signature is judged before the release
 * inside is parsed. Failures are compared by exact message, column included, so rewording an error
 * or moving a check changes these expectations. The later tests cover UTC times, rollout turns and
 * lists of several keys.
 */
#include "manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/signing.h"
#include "support/vectors.h"

namespace vexmo {
namespace {

using Bytes = std::vector<unsigned char>;

// sodium counts a terminating NUL in the encoded length and writes it, so the string is sized for
// it and then shortened by one. Three bytes give a length of 5 and a final text of 4 symbols; with
// the NUL left in, the envelopes built from this text would carry a stray zero byte inside a JSON
// string.
std::string base64(const Bytes& bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Two digits make one byte, so 64 digits give the 32 bytes of a key or scalar. The result is cut
// to the length sodium reports having decoded.
Bytes from_hex(std::string_view hex) {
  Bytes out(hex.size() / 2);
  size_t length = 0;
  sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr);
  out.resize(length);
  return out;
}

// Takes the signature as given, whatever its size or origin, which lets tests wrap signatures that
// a signing helper would not produce. Nothing needs escaping, because the base64 alphabet has
// neither quotes nor backslashes.
std::string envelope(const Bytes& payload, const Bytes& signature) {
  return R"({"payload":")" + base64(payload) + R"(","signature":")" + base64(signature) + R"("})";
}

// Signs the raw bytes and returns the 64-byte detached form: R in the first 32 bytes, S
// little-endian in the last 32. The tests below rely on that split when they alter one half.
Bytes sign(const test::TestKey& key, const Bytes& message) {
  Bytes signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       key.secret.data());
  return signature;
}

// Folds both outcomes into one string, so a text that verifies when it should fail shows up as a
// readable mismatch such as "verified 1.4.0" instead of a read of an error that is not there.
std::string message_of(const std::expected<Release, ManifestError>& result) {
  return result ? "verified " + result->version : result.error().message();
}

// Sets the five members that the array form can also carry, so the object and array forms can be
// compared against the same Release. Its version, 1.4.0, is also what the key list test expects to
// see verified.
constexpr std::string_view kRelease =
    R"({"version":"1.4.0","url":"https://h/p.zip","sha256":"ab","notes":"n","min_resolve_version":"19.1"})";

class Verify : public testing::Test {
 protected:
  // sodium_init returns 0 the first time and 1 when the library is already initialized, as it is
  // for later tests in the same process; only a negative result is a failure.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  test::TestKey key = test::make_test_key();
  std::expected<Release, ManifestError> verify(std::string_view text) {
    return verify_manifest(text, key.public_key_base64);
  }
  // Signs the text first, so a refusal comes from what the release says and not from its
  // signature.
  std::expected<Release, ManifestError> verify_release(std::string_view release_json) {
    return verify(test::sign_manifest(key, release_json));
  }
};

// The object and array forms must give equal releases, and unknown members are skipped whatever
// they nest. The last two fields may be left out and then read as empty strings, in the array form
// by ending after three elements. A version that is present but empty is accepted.
TEST_F(Verify, AcceptsBothFormsAndUnknownMembers) {
  const Release full{"1.4.0", "https://h/p.zip", "ab", "n", "19.1"};
  EXPECT_EQ(verify_release(kRelease), full);
  EXPECT_EQ(verify_release(R"(["1.4.0","https://h/p.zip","ab","n","19.1"])"), full);
  EXPECT_EQ(
      verify_release(R"({"x":{"deep":[[[{"a":null}]]]},"version":"1.4.0","url":"https://h/p.zip",)"
                     R"("sha256":"ab","notes":"n","min_resolve_version":"19.1","y":1e5})"),
      full);
  EXPECT_EQ(verify_release(R"({"version":"","url":"u","sha256":"s"})"),
            (Release{"", "u", "s", "", ""}));
  EXPECT_EQ(verify_release(R"(["1","u","s"])"), (Release{"1", "u", "s", "", ""}));

  // The envelope in array form, with an extra member, and escapes in names.
  const std::string signed_text = test::sign_manifest(key, kRelease);
  // The signature covers the decoded payload, not the envelope around it, so both texts can be
  // lifted out and wrapped again in another shape without signing anew.
  const auto parsed = nlohmann::json::parse(signed_text);
  const std::string payload = parsed["payload"], signature = parsed["signature"];
  EXPECT_EQ(verify(R"([")" + payload + R"(",")" + signature + R"("])"), full);
  EXPECT_EQ(verify(R"( {"comment":{"a":[1,2]},"p\u0061yload":")" + payload + R"(","signature":")" +
                   signature + "\"}\n\t "),
            full);
}

// The expected column is that of the last byte read when the fault became certain, counted in
// bytes from 1: a byte-order mark is three bytes, hence column 3. A missing field is known only at
// the closing brace, column 14 of {"payload":""}, while a duplicate is reported once its name
// ends, before its value. An array that is too short is an invalid length, and one that is too
// long is trailing characters. The shape is judged before base64: ["a"] fails for its length,
// though "a" would not decode.
TEST_F(Verify, RefusesMalformedEnvelopesWithThePosition) {
  const struct {
    std::string text, message;
  } cases[] = {
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "byte-order mark before the document at line 1 column 3"},
      {"{}", "missing field `payload` at line 1 column 2"},
      {"{\"payload\":\"\"}", "missing field `signature` at line 1 column 14"},
      {"[\"a\"]", "invalid length 1, expected struct Envelope with 2 elements at line 1 column 5"},
      {"[\"\",\"\",\"\"]", "trailing characters at line 1 column 9"},
      {"\"x\"", "invalid type: string, expected struct Envelope at line 1 column 3"},
      {"null", "invalid type: null, expected struct Envelope at line 1 column 4"},
      {"{\"payload\":null,\"signature\":\"\"}",
       "invalid type: null, expected a string at line 1 column 15"},
      {"{\"payload\":\"\",\"payload\":\"\"}", "duplicate field `payload` at line 1 column 23"},
      {"{\n  \"payload\": {\"a\":1}}", "invalid type: map, expected a string at line 2 column 14"},
      {"{\"payload\":\"\",\"signature\":\"\",}",
       "syntax error while parsing object key - unexpected '}'; expected string literal at line "
       "1 column 30"},
      {"[\"\",\"\",]",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at "
       "line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of(verify(c.text)), "manifest malformed: " + c.message);
  }
  // Trailing text after the document.
  const auto trailing = verify("{\"payload\":\"\",\"signature\":\"\"} x");
  // The error is read just below, which needs a result without a value, so the test stops here if
  // the text was accepted.
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().message().ends_with("expected end of input at line 1 column 31"));
}

// Positions count within the decoded payload, not the envelope. For a number followed by more
// text, the byte after it is counted too: in {"version":1} the digit stands at column 12 and the
// error names 13, while a null is reported at its last letter. An array release may have three to
// five elements, yet the message for a shorter one names five.
TEST_F(Verify, RefusesMalformedReleasesWithThePositionInThePayload) {
  const struct {
    std::string release, message;
  } cases[] = {
      {"hello",
       "syntax error while parsing value - invalid literal; last read: 'h' at line 1 "
       "column 1"},
      {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"version":"1","url":"u","sha256":"s","notes":null})",
       "invalid type: null, expected a string at line 1 column 50"},
      {R"({"version":"1","url":"u"})", "missing field `sha256` at line 1 column 25"},
      {R"(["1","u"])",
       "invalid length 2, expected struct Release with 5 elements at line 1 "
       "column 9"},
      {R"(["1","u","s","n","m","x"])", "trailing characters at line 1 column 24"},
      {"\"1\"", "invalid type: string, expected struct Release at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(message_of(verify_release(c.release)), "manifest malformed: " + c.message);
  }
  // The reader's description quotes the bytes it read; they are passed on as valid UTF-8.
  const auto bad_utf8 = verify_release("{\"version\":\"\xFF\",\"url\":\"u\",\"sha256\":\"s\"}");
  // 0xFF cannot occur in UTF-8, and the expected text holds U+FFFD (EF BF BD) in its place. Column
  // 13 is that byte: the opening quote of the value stands at 12.
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().message(),
            "manifest malformed: syntax error while parsing value - invalid string: ill-formed "
            "UTF-8 byte; last read: '\"\xEF\xBF\xBD' at line 1 column 13");
}

// The reader refuses a number beyond a double before the handler sees it; where a field's value
// stands it still reads as a number of the wrong type, and no text carries the reader's own tags.
TEST_F(Verify, NumbersBeyondADoubleAreJudgedByWhereTheyStand) {
  // The number is quoted as it was written, sign and exponent included. In the payload case it
  // ends at column 16 and the error names 17, the comma; standing alone, 1e400 has no byte after
  // it and gives 5. Inside an unknown member no field expects a type, so the plain overflow
  // message remains, and there column 17 is the last digit itself.
  const struct {
    std::string text, message;
  } cases[] = {
      {R"({"payload":1e400,"signature":""})",
       "invalid type: floating point `1e400`, expected a string at line 1 column 17"},
      {R"(["",-1e400])",
       "invalid type: floating point `-1e400`, expected a string at line 1 column 11"},
      {"1e400",
       "invalid type: floating point `1e400`, expected struct Envelope at line 1 column 5"},
      {R"(["","",1e400])", "trailing characters at line 1 column 13"},
      {R"({"comment":[1e400],"payload":"","signature":""})",
       "number overflow parsing '1e400' at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of(verify(c.text)), "manifest malformed: " + c.message);
  }
  EXPECT_EQ(message_of(verify_release(R"({"version":"1","url":"u","sha256":1E+999})")),
            "manifest malformed: invalid type: floating point `1E+999`, expected a string at line "
            "1 column 41");
}

// One byte string must have one accepted spelling. Q is 010000 and R is 010001, so QQ== and QR==
// would both yield 0x41 if the four unused bits of the second symbol were ignored; the same goes
// for the two spare bits of J in QUJ=. Padding is required in full, and line breaks, spaces and
// the URL-safe symbols are refused with their offset. Printable symbols are quoted, the newline
// and the space are shown in hex.
TEST(DecodeBase64Strict, AcceptsOnlyCanonicalStandardBase64) {
  const struct {
    std::string text;
    std::string result;  // the bytes, or "error: ..."
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QQ", "error: invalid padding: 0 '=' after 2 symbols in the last group"},
      {"QUI", "error: invalid padding: 0 '=' after 3 symbols in the last group"},
      {"QQ=", "error: invalid padding: 1 '=' after 2 symbols in the last group"},
      {"QUJD=", "error: invalid padding: 1 '=' after 0 symbols in the last group"},
      {"Q===", "error: invalid length: a lone symbol in the last group"},
      {"QUJDR", "error: invalid length: a lone symbol in the last group"},
      {"QR==", "error: invalid last symbol: its unused bits are not zero"},
      {"QUJ=", "error: invalid last symbol: its unused bits are not zero"},
      {"QQ==\n", "error: invalid symbol 0x0A at offset 4"},
      {"QUJD\nQQ==", "error: invalid symbol 0x0A at offset 4"},
      {"QQ-_", "error: invalid symbol '-' at offset 2"},
      {"QQ==QQ==", "error: invalid symbol 'Q' at offset 4"},
      {" QQ==", "error: invalid symbol 0x20 at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = decode_base64_strict(c.text);
    EXPECT_EQ(decoded ? *decoded : "error: " + decoded.error(), c.result);
  }
}

// Each case leaves the other member valid, so the message has to come from the one it names. A
// signature that is not base64 counts as malformed; one that decodes to the wrong number of bytes
// is a signature that did not verify, as the strict rules test expects.
TEST_F(Verify, BadBase64NamesTheMember) {
  const Bytes release = bytes_of(kRelease);
  const std::string good_signature = base64(sign(key, release));
  EXPECT_EQ(message_of(verify(R"({"payload":"QQ","signature":")" + good_signature + "\"}")),
            "manifest malformed: payload is not base64: invalid padding: 0 '=' after 2 symbols "
            "in the last group");
  EXPECT_EQ(message_of(verify(R"({"payload":")" + base64(release) + R"(","signature":"a-b_"})")),
            "manifest malformed: signature is not base64: invalid symbol '-' at offset 1");
}

// The manifest is properly signed, so the key alone decides. A key is y in little-endian with the
// sign of x in the top bit of the last byte, and p is 2^255 - 19, written ed ff .. ff 7f.
// Encodings with y of p or more are not canonical, x = 0 has no negative, and some y have no point
// on the curve. Such keys give the same result as having no key, not a failed signature.
TEST_F(Verify, UnusableKeysRefuseEveryManifestAfterThePayloadDecodes) {
  const std::string manifest = test::sign_manifest(key, kRelease);
  // p - 1 ends in 7f; setting the sign bit turns that last byte into ff.
  const std::string key_of_vectors_10_and_11 =
      base64(from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"));
  const struct {
    std::string name, key;
  } keys[] = {
      {"empty", ""},
      {"not base64", "not base64!"},
      {"31 bytes", base64(Bytes(31, 7))},
      {"33 bytes", base64(Bytes(33, 7))},
      {"all zero", base64(Bytes(32, 0))},
      {"y = p",
       base64(from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))},
      {"y = p + 1",
       base64(from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))},
      {"x = 0 with the sign bit, y = 1",
       base64(from_hex("0100000000000000000000000000000000000000000000000000000000000080"))},
      {"x = 0 with the sign bit, y = p - 1", key_of_vectors_10_and_11},
      {"no x for y = 2",
       base64(from_hex("0200000000000000000000000000000000000000000000000000000000000000"))},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(message_of(verify_manifest(manifest, k.key)),
              "no signing key compiled in \xE2\x80\x94 refusing to trust any manifest");
  }
  // The payload is decoded, and reported, before the key is looked at.
  EXPECT_EQ(message_of(verify_manifest(R"({"payload":"QQ","signature":""})", "")),
            "manifest malformed: payload is not base64: invalid padding: 0 '=' after 2 symbols "
            "in the last group");
}

// Signatures that break one rule of strict verification each; the ones that satisfy the
// cofactorless equation show that the rule itself refuses them.
TEST_F(Verify, StrictRulesRefuseEachForgery) {
  // The unaltered signature has to verify first, otherwise the refusals below would prove nothing
  // about the rules they are named for.
  const Bytes release = bytes_of(kRelease);
  const Bytes good = sign(key, release);
  ASSERT_TRUE(verify(envelope(release, good)));

  // L is the order of the base point B, so [S + L]B equals [S]B and the equation still holds; what
  // refuses this signature is the rule that S must be below L.
  Bytes s_plus_l = good;  // S + L, little-endian
  const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds byte by byte from the lowest, passing the carry on: ff + ed is 1ec, which stores ec and
  // carries 1. S is below L and L is just over 2^252, so the sum fits in 32 bytes and the last
  // carry is 0.
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = s_plus_l[32 + i] + order[i] + carry;
    s_plus_l[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }

  // R = identity (small order) with S = k·a, so [S]B - [k]A = R holds.
  const Bytes identity =
      from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  Bytes key_bytes(32);
  // A sodium secret key is the 32-byte seed followed by the 32-byte public key, so the second half
  // is the A that goes into the hash for k.
  std::copy(key.secret.begin() + 32, key.secret.end(), key_bytes.begin());
  Bytes hash(64);
  crypto_hash_sha512(hash.data(), key.secret.data(), 32);  // the seed's hash holds the scalar a
  // The standard clamping: clear the lowest three bits and the top bit, then set bit 254. Without
  // it the scalar would not match the public key and the equation would fail for that reason
  // alone.
  hash[0] &= 248, hash[31] &= 127, hash[31] |= 64;
  // The reduction reads 64 bytes, so the 32-byte scalar is padded with zeros at its high end,
  // which leaves its value unchanged.
  Bytes a_wide(64, 0), a(32);
  std::copy(hash.begin(), hash.begin() + 32, a_wide.begin());
  crypto_core_ed25519_scalar_reduce(a.data(), a_wide.data());
  Bytes k_hash(64), k(32);
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  // k is SHA-512 over R, A and the message in exactly this order, reduced modulo L. R is the
  // identity here, so it has to be fixed before k can be computed.
  crypto_hash_sha512_update(&state, identity.data(), 32);
  crypto_hash_sha512_update(&state, key_bytes.data(), 32);
  crypto_hash_sha512_update(&state, release.data(), release.size());
  crypto_hash_sha512_final(&state, k_hash.data());
  crypto_core_ed25519_scalar_reduce(k.data(), k_hash.data());
  Bytes small_order_r = identity;
  small_order_r.resize(64);
  // The resize above made room for S behind R. The product is reduced modulo L, so S passes the
  // range rule and the small order of R is what remains to be refused.
  crypto_core_ed25519_scalar_mul(small_order_r.data() + 32, k.data(), a.data());

  // Key = identity (small order): [S]B - [k]A = [S]B, so R = [S]B satisfies the equation.
  Bytes small_order_key_signature(64);
  // S is 9; since k times the identity is the identity, neither k nor the message affects the
  // result. This key is a canonical encoding, so it is expected to fail as a signature and not as
  // an unusable key.
  const Bytes s = from_hex("0900000000000000000000000000000000000000000000000000000000000000");
  // The variant without clamping is needed: clamping would turn 9 into 8 and set bit 254, and R
  // would no longer be [9]B for the S copied in below.
  crypto_scalarmult_ed25519_base_noclamp(small_order_key_signature.data(), s.data());
  std::copy(s.begin(), s.end(), small_order_key_signature.begin() + 32);

  // A genuine signature by the right key, but over the text as it stands in the envelope. Its
  // refusal pins that the decoded bytes are what is signed.
  const Bytes over_base64_text = sign(key, bytes_of(base64(release)));
  Bytes short_signature(good.begin(), good.end() - 1);
  Bytes long_signature = good;
  long_signature.push_back(0);

  // Each case brings its own key because two of them replace it. The outcome is one message for
  // all, so a caller cannot tell from the text which rule refused.
  const struct {
    std::string name, manifest, key;
  } cases[] = {
      {"S + L", envelope(release, s_plus_l), key.public_key_base64},
      {"small-order R", envelope(release, small_order_r), key.public_key_base64},
      {"small-order key", envelope(release, small_order_key_signature), base64(identity)},
      {"signature over the base64 text", envelope(release, over_base64_text),
       key.public_key_base64},
      {"63 bytes", envelope(release, short_signature), key.public_key_base64},
      {"65 bytes", envelope(release, long_signature), key.public_key_base64},
      {"empty", envelope(release, {}), key.public_key_base64},
      {"another key", envelope(release, good), test::make_test_key().public_key_base64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(verify_manifest(c.manifest, c.key)), "manifest signature did not verify");
  }
}

// Opened in binary so that the bytes reach the parser unchanged, invalid UTF-8 included. A file
// that cannot be opened reads as an empty string, which is why the callers check that the path
// exists first.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Published edge cases: only vector 3 verifies (its message is no release, so it then fails as
// malformed); the key of vectors 10 and 11 is unusable.
TEST(PublishedEd25519Vectors, OnlyTheMixedOrderCaseVerifies) {
  const auto path = test::vectors_dir() / "ed25519-speccheck/cases.json";
  ASSERT_TRUE(std::filesystem::exists(path)) << test::missing_vectors(path);
  const auto cases = nlohmann::json::parse(read_whole(path));
  // The expectations below go by index, so a list of another length must stop the test.
  ASSERT_EQ(cases.size(), 12u);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("vector " + std::to_string(i));
    const auto& c = cases[i];
    // The hex members are wrapped as a payload and signature, with the vector's own public key in
    // place of a compiled-in one.
    const auto result = verify_manifest(envelope(from_hex(c["message"].get<std::string>()),
                                                 from_hex(c["signature"].get<std::string>())),
                                        base64(from_hex(c["pub_key"].get<std::string>())));
    ASSERT_FALSE(result);
    // The kind tells how far a vector got. The envelope built here is well formed, so Malformed
    // can only come from parsing the message as a release, after its signature was accepted.
    const auto kind = result.error().kind();
    if (i == 3) {
      EXPECT_EQ(kind, ManifestError::Kind::Malformed) << result.error().message();
    } else if (i == 10 || i == 11) {
      EXPECT_EQ(kind, ManifestError::Kind::NoSigningKey);
    } else {
      EXPECT_EQ(kind, ManifestError::Kind::BadSignature);
    }
  }
}

// JSONTestSuite: every n_ document is refused as an envelope; every y_ document may stand as an
// unknown member of a signed release. The i_ documents are implementation-defined: nlohmann
// accepts the large integers, the deep nesting and the underflowing number, and refuses numbers
// that overflow a double, invalid UTF-8, lone or broken surrogates, UTF-16 text and a BOM.
TEST(JsonTestSuite, RefusesEveryInvalidDocumentAndSkipsEveryValidOne) {
  const auto dir = test::vectors_dir() / "json-test-suite/test_parsing";
  ASSERT_TRUE(std::filesystem::exists(dir)) << test::missing_vectors(dir);
  const auto key = test::make_test_key();
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string doc = read_whole(entry.path());
    SCOPED_TRACE(name);
    // The document becomes the value of an unknown member, with its bytes inserted as they are, so
    // the reader has to get through it to reach the closing brace.
    const std::string release = R"({"version":"1","url":"u","sha256":"s","extra":)" + doc + "}";
    if (name.starts_with("n_")) {
      const auto result = verify_manifest(doc, key.public_key_base64);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ManifestError::Kind::Malformed);
      // nlohmann starts its exception texts with a tag containing "json.exception"; finding it
      // would mean the library's message was passed on unedited.
      EXPECT_EQ(result.error().message().find("json.exception"), std::string::npos)
          << result.error().message();
      ++seen;
    } else if (name.starts_with("i_")) {
      // Whichever way the reader decides, a refusal reads as the program's own text.
      const auto result = verify_manifest(test::sign_manifest(key, release), key.public_key_base64);
      // Either outcome is accepted for these documents, so they are left out of the count below.
      if (!result) {
        EXPECT_EQ(result.error().message().find("json.exception"), std::string::npos)
            << result.error().message();
      }
    } else if (name.starts_with("y_")) {
      const auto result = verify_manifest(test::sign_manifest(key, release), key.public_key_base64);
      EXPECT_TRUE(result) << result.error().message();
      ++seen;
    }
  }
  // Guards against a folder that exists but is empty or incomplete, where the loop would pass
  // having checked little or nothing.
  EXPECT_GT(seen, 250);
}

}  // namespace
}  // namespace vexmo

namespace vexmo {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A text that does
// not parse marks the test as failed, and the epoch stands in so that it can go on.
UtcTime at(std::string_view text) {
  const auto time = parse_utc_time(text);
  EXPECT_TRUE(time) << text;
  return time.value_or(UtcTime{});
}

// The release members that schedule a release, read from the object form only.
TEST_F(Verify, ReadsTheScheduleMembersAndRefusesMalformedValues) {
  // Left without its closing brace so that each case can append members; the loop adds the brace.
  // It is 41 bytes long, so an appended ,"notes":null ends at column 54, as expected below.
  const std::string base = R"({"version":"1.4.0","url":"u","sha256":"s")";
  Release plain{
      .version = "1.4.0", .url = "u", .sha256 = "s", .notes = "", .min_resolve_version = ""};
  Release rollout = plain;
  rollout.published = at("2025-03-01T12:00:00Z");
  rollout.rollout_hours = 48;
  Release expiring = plain;
  expiring.expires = at("2024-02-29T23:59:59Z");
  Release published_only = plain;
  published_only.published = at("2025-03-01T12:00:00Z");
  Release late_rollout = plain;  // its window ends at the last time there is
  late_rollout.published = at("9999-12-30T23:59:59Z");
  late_rollout.rollout_hours = 24;
  // The rollout pair is accepted in either order, so whether published is there can be judged only
  // once the whole object has been read. Hours are a string holding 1 to 720 without leading
  // zeros. A window of 24 hours from 9999-12-30T23:59:59Z ends on the last permitted second, while
  // one from 9999-12-31T00:00:00Z would end in the year 10000 and is refused. Errors in the values
  // of these members name the field and give no position.
  const struct {
    std::string members;
    std::optional<Release> release;
    std::string message;
  } cases[] = {
      {R"(,"published":"2025-03-01T12:00:00Z","rollout_hours":"48")", rollout, ""},
      {R"(,"rollout_hours":"48","published":"2025-03-01T12:00:00Z")", rollout, ""},
      {R"(,"expires":"2024-02-29T23:59:59Z")", expiring, ""},
      {R"(,"published":"2025-03-01T12:00:00Z")", published_only, ""},
      {R"(,"published":"9999-12-30T23:59:59Z","rollout_hours":"24")", late_rollout, ""},
      {R"(,"rollout_hours":"48")", std::nullopt,
       "missing field `published`, which `rollout_hours` needs"},
      {R"(,"published":"2025-03-01 12:00:00Z")", std::nullopt,
       "invalid value for field `published`, expected a UTC time as YYYY-MM-DDTHH:MM:SSZ"},
      {R"(,"published":"")", std::nullopt,
       "invalid value for field `published`, expected a UTC time as YYYY-MM-DDTHH:MM:SSZ"},
      {R"(,"expires":"2023-02-29T00:00:00Z")", std::nullopt,
       "invalid value for field `expires`, expected a UTC time as YYYY-MM-DDTHH:MM:SSZ"},
      {R"(,"published":"2025-03-01T12:00:00Z","rollout_hours":"0")", std::nullopt,
       "invalid value for field `rollout_hours`, expected a whole number of hours from 1 to 720"},
      {R"(,"published":"2025-03-01T12:00:00Z","rollout_hours":"721")", std::nullopt,
       "invalid value for field `rollout_hours`, expected a whole number of hours from 1 to 720"},
      {R"(,"published":"2025-03-01T12:00:00Z","rollout_hours":"048")", std::nullopt,
       "invalid value for field `rollout_hours`, expected a whole number of hours from 1 to 720"},
      // A member of the wrong JSON type is named, as a value of the wrong form is.
      {R"(,"published":"2025-03-01T12:00:00Z","rollout_hours":48})", std::nullopt,
       "invalid value for field `rollout_hours`, expected a string"},
      {R"(,"published":"2025-03-01T12:00:00Z","rollout_hours":1e999})", std::nullopt,
       "invalid value for field `rollout_hours`, expected a string"},
      {R"(,"expires":null)", std::nullopt, "invalid value for field `expires`, expected a string"},
      {R"(,"published":true)", std::nullopt,
       "invalid value for field `published`, expected a string"},
      {R"(,"published":["2025-03-01T12:00:00Z"])", std::nullopt,
       "invalid value for field `published`, expected a string"},
      {R"(,"expires":{})", std::nullopt, "invalid value for field `expires`, expected a string"},
      // The members of the first form keep the reader's words.
      {R"(,"notes":null)", std::nullopt,
       "invalid type: null, expected a string at line 1 column 54"},
      // Times stay within four-digit years, the turns a window gives included.
      {R"(,"published":"9999-12-31T00:00:00Z","rollout_hours":"24")", std::nullopt,
       "invalid value for field `rollout_hours`, expected a window that ends by "
       "9999-12-31T23:59:59Z"},
      {R"(,"published":"10000-01-01T00:00:00Z")", std::nullopt,
       "invalid value for field `published`, expected a UTC time as YYYY-MM-DDTHH:MM:SSZ"},
      {R"(,"expires":"2024-01-01T00:00:00Z","expires":"2024-01-01T00:00:00Z")", std::nullopt,
       "duplicate field `expires` at line 1 column 84"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const auto result = verify_release(base + c.members + "}");
    // A case holds either a release or a message, and the one that is set selects the comparison.
    if (c.release) {
      EXPECT_EQ(result, *c.release) << message_of(result);
    } else {
      EXPECT_EQ(message_of(result), "manifest malformed: " + c.message);
    }
  }
  // The array form keeps its five elements: a sixth is no `published`.
  EXPECT_EQ(message_of(verify_release(R"(["1","u","s","","","2025-03-01T12:00:00Z"])")),
            "manifest malformed: trailing characters at line 1 column 41");
}

// The release's tree digest, read from the object form only and as 64 lower-case hex digits.
TEST_F(Verify, ReadsTheTreeMemberAndRefusesAnyOtherText) {
  const std::string base = R"({"version":"1.4.0","url":"u","sha256":"s")";
  const std::string digest(64, 'a');
  Release with_tree{
      .version = "1.4.0", .url = "u", .sha256 = "s", .notes = "", .min_resolve_version = ""};
  // 16 digits and 48 more make the required 64, and between them they use each lower-case hex
  // digit.
  with_tree.tree = "0123456789abcdef" + std::string(48, 'f');
  EXPECT_EQ(verify_release(base + R"(,"tree":")" + with_tree.tree + "\"}"), with_tree);
  const std::string expected =
      "manifest malformed: invalid value for field `tree`, expected 64 lower-case hexadecimal "
      "digits";
  // The last text ends in a backslash and an n, which JSON decodes to a newline after 64 good
  // digits; a raw newline would be a syntax error and never reach the check of the digest.
  for (const std::string& text :
       {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(),
        std::string(63, 'a') + "g", " " + std::string(63, 'a'), std::string(64, 'a') + "\\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(message_of(verify_release(base + R"(,"tree":")" + text + "\"}")), expected);
  }
  // The array form keeps its five elements: a ninth is no `tree`.
  EXPECT_EQ(message_of(verify_release(R"(["1","u","s","","",")" + digest + "\"]"))
                .rfind("manifest malformed: trailing characters", 0),
            0u);
}

TEST(UtcTime, ReadsOnlyTheOneFormAndWritesItBack) {
  // Writing each time back must give the same text. The list includes a second before the epoch,
  // whose count is negative, a leap day and the last second of year 9999.
  for (const std::string_view text :
       {"2025-03-01T12:00:00Z", "1970-01-01T00:00:00Z", "2024-02-29T23:59:59Z",
        "1969-12-31T23:59:59Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(text);
    const auto time = parse_utc_time(text);
    ASSERT_TRUE(time);
    EXPECT_EQ(utc_time_text(*time), text);
  }
  // Pins the unit as seconds since the epoch: one day is 86400, and 01:02:03 is 3600 + 120 + 3 =
  // 3723.
  EXPECT_EQ(parse_utc_time("1970-01-02T01:02:03Z")->time_since_epoch().count(), 86400 + 3723);
  // Fractions, offsets, lower-case letters and surrounding space are refused, as are days that do
  // not exist, such as April 31, hour 24 and second 60. "+025" has the right width, but a sign is
  // not a digit.
  for (const std::string_view text :
       {"2025-03-01T12:00:00", "2025-03-01T12:00:00z", "2025-03-01t12:00:00Z",
        "2025-03-01T12:00:00.5Z", "2025-03-01T12:00:00+00:00", "2025-3-01T12:00:00Z",
        "2025-13-01T12:00:00Z", "2025-00-01T12:00:00Z", "2025-04-31T12:00:00Z",
        "2025-03-01T24:00:00Z", "2025-03-01T12:60:00Z", "2025-03-01T12:00:60Z",
        " 2025-03-01T12:00:00Z", "+025-03-01T12:00:00Z", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_utc_time(text));
  }
}

// The turn is published + floor(f x window), f from the first 8 bytes of
// SHA-256(identifier, 0x00, version); the expected offsets were computed independently.
TEST(RolloutTurn, FollowsTheMachineAndTheVersion) {
  Release release{
      .version = "1.4.0", .url = "u", .sha256 = "s", .notes = "", .min_resolve_version = ""};
  EXPECT_FALSE(rollout_of(release));  // no rollout: everyone's at once
  EXPECT_EQ(rollout_share(release, at("2025-03-01T12:00:00Z")), 1.0);
  // A publication time alone makes no rollout; the hours must be set too.
  release.published = at("2025-03-01T12:00:00Z");
  EXPECT_FALSE(rollout_of(release));
  release.rollout_hours = 10;
  // Ten hours are 36000 seconds. With f below 1 a machine's offset is at most 35999, so the 36000
  // expected without an identifier comes after the turn of each machine that has one.
  const Rollout rollout = rollout_of(release).value();
  const struct {
    std::string version;
    std::optional<std::string> machine;
    long offset_seconds;
  } cases[] = {
      {"1.4.0", "m1", 542},
      {"1.4.0", "m2", 5692},
      {"1.5.0", "m1", 12151},          // another release, another order
      {"1.4.0", std::nullopt, 36000},  // no identifier: the end of the window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.machine.value_or("(none)"));
    EXPECT_EQ(rollout_turn(rollout, c.version, c.machine),
              rollout.published + std::chrono::seconds(c.offset_seconds));
  }
  // The share of machines whose turn has come grows evenly over the window.
  EXPECT_EQ(rollout_share(release, *release.published - std::chrono::hours(1)), 0.0);
  // 5 of 10 hours give exactly 0.5. Outside the window the share is held at 0 and 1, so hour 11
  // does not give 1.1. These values are exact in binary, which makes the plain equality sound.
  EXPECT_EQ(rollout_share(release, *release.published + std::chrono::hours(5)), 0.5);
  EXPECT_EQ(rollout_share(release, *release.published + std::chrono::hours(11)), 1.0);
}

// Nothing is trimmed or dropped: a doubled or trailing comma gives an empty entry, while an empty
// text gives no entries at all. Whether an entry can serve as a key is decided later, so a space
// left in an entry makes it unusable, as the next test shows.
TEST(SplitPublicKeys, KeepsEachEntryAsWritten) {
  const struct {
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"", {}},
      {"A", {"A"}},
      {"A,B", {"A", "B"}},
      {"A,,B,", {"A", "", "B", ""}},
      {" A , B", {" A ", " B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_public_keys(c.text), c.keys);
  }
}

// Several keys: a signature by any usable one is trusted, and the key that signed is named;
// unusable entries are passed over, and with nothing usable the result is the no-key one.
TEST_F(Verify, TrustsASignatureByAnyKeyOfTheList) {
  const test::TestKey second = test::make_test_key(), third = test::make_test_key();
  const std::string first_key = key.public_key_base64, second_key = second.public_key_base64;
  const std::string by_first = test::sign_manifest(key, kRelease);
  const std::string by_second = test::sign_manifest(second, kRelease);
  const std::string by_third = test::sign_manifest(third, kRelease);
  const std::string no_key = "no signing key compiled in \u2014 refusing to trust any manifest";
  // The outcome is the text of the key that signed, or else the error message. "not-a-key" has
  // symbols outside the alphabet and AAAA decodes to 3 bytes instead of 32, so both are passed
  // over. With a usable key in the list, a signature by a third key is a failed signature; with
  // none, the message is the one for no key, even though the manifest is well signed.
  const struct {
    std::string name, keys, manifest, outcome;
  } cases[] = {
      {"first of two", first_key + "," + second_key, by_first, first_key},
      {"second of two", first_key + "," + second_key, by_second, second_key},
      {"a third key", first_key + "," + second_key, by_third, "manifest signature did not verify"},
      {"unusable entries around a usable one", "not-a-key,," + second_key + ",AAAA", by_second,
       second_key},
      {"a usable key with a space is unusable", " " + first_key, by_first, no_key},
      {"only unusable entries", "not-a-key,,AAAA", by_first, no_key},
      {"only commas", ",", by_first, no_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verify_manifest_naming_key(c.manifest, c.keys);
    EXPECT_EQ(verified ? verified->public_key : verified.error().message(), c.outcome);
    // Both entry points must agree on the same list: the same refusal, or success with the version
    // from kRelease.
    EXPECT_EQ(message_of(verify_manifest(c.manifest, c.keys)),
              verified ? "verified 1.4.0" : c.outcome);
  }
}

}  // namespace
}  // namespace vexmo
