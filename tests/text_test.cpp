/*
 * Feeds byte strings and small files to the text helpers and compares exact results, offsets and
 * messages. Bytes outside ASCII are written as escapes, and a literal is split where a following
 * hex digit would be read into the escape.
 */
#include "text.h"

#include <gtest/gtest.h>

#include "support/test_root.h"

namespace vexmo {
namespace {

TEST(TrimWhitespace, RemovesUnicodeWhiteSpaceFromBothEndsOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" \t1.4.2\r\n", "1.4.2"},
      {"\xC2\x85"
       "a b\xE2\x80\xA8",
       "a b"},  // U+0085, U+2028
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                                                     // U+200B is not White_Space
      {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", ""},  // U+1680 U+200A U+202F U+205F
      {"\xFF 1 ", "\xFF 1"},
      {"", ""},
  };
  // The 0xFF case shows that an ill-formed byte stops the trimming and is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_whitespace(c.in), c.out);
  }
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  EXPECT_EQ(decode_utf8_lossy("ok \xE2\x80\x94"), "ok \xE2\x80\x94");
  EXPECT_EQ(decode_utf8_lossy("a\xFF"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(decode_utf8_lossy("\xE2\x80"), "\xEF\xBF\xBD");              // truncated
  // 0xC0 starts no valid sequence and 0xAF cannot stand alone, so each gets a U+FFFD.
  EXPECT_EQ(decode_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_FALSE(find_invalid_utf8("\xF4\x8F\xBF\xBF").has_value());
  // F4 90 would encode 0x110000, one past U+10FFFF; the offset is the lead byte's.
  EXPECT_EQ(find_invalid_utf8("ab\xF4\x90\x80\x80"), 2u);
}

TEST(ReadTextFile, ReportsMissingFilesAndInvalidUtf8) {
  test::TestRoot root;
  test::write_file(root.dir() / "good", "caf\xC3\xA9");
  test::write_file(root.dir() / "latin1", "caf\xE9");
  EXPECT_EQ(read_text_file(root.dir() / "good"), "caf\xC3\xA9");
  // 0xE9 opens a three-byte sequence that the file's end cuts off.
  EXPECT_EQ(read_text_file(root.dir() / "latin1").error(), "invalid UTF-8 at byte 3");
  EXPECT_EQ(read_text_file(root.dir() / "missing").error(), "No such file or directory");
}

}  // namespace
}  // namespace vexmo
