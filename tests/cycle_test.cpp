#include "cycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexmo {
namespace {

TEST(ParseVersion, ReadsEachPieceOrZero) {
  const struct {
    std::string text;
    std::vector<std::uint64_t> components;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"", {0}},
      {" 1 . 2 ", {1, 2}},
      {"+3.1", {3, 1}},
      {"007.1", {7, 1}},
      {"1,2", {0}},
      {"1..2", {1, 0, 2}},
      {"1.2.", {1, 2, 0}},
      {"-1.5", {0, 5}},
      {"2.0.0-beta", {2, 0, 0}},
      {"v2.0", {0, 0}},
      {"++1", {0}},
      {"1 2", {0}},
      {"\xE3\x80\x80" "4\xC2\xA0", {4}},  // ideographic and no-break spaces trim
      {"18446744073709551615", {18446744073709551615u}},
      {"18446744073709551616", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.components);
  }
}

TEST(IsNewer, OrdersNumericallyWithMissingComponentsAsZero) {
  const struct {
    std::string candidate, baseline;
    bool newer;
  } cases[] = {
      {"1.2.4", "1.2.3", true},   {"1.2.3", "1.2.3", false}, {"1.2.2", "1.2.3", false},
      {"1.10", "1.9", true},      {"1.2.0", "1.2", false},   {"1.2", "1.2.0", false},
      {"1.2.0.1", "1.2", true},   {"2", "1.99.99", true},    {"2.0.0-beta", "2.0.0", false},
      {"v2.0", "1.0", false},     {"1.0", "v2.0", true},     {"", "0.0.0", false},
      {"0.0.0", "", false},       {"1.4.0", "0.0.0", true},  {"19.1", "19.0.3", true},
      {"19.1", "19.1.0", false},  {"18446744073709551615", "18446744073709551614", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate + " vs " + c.baseline);
    EXPECT_EQ(is_newer(c.candidate, c.baseline), c.newer);
  }
}

}  // namespace
}  // namespace vexmo
