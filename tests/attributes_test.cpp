#include "platform/attributes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "text.h"

namespace vexmo {
namespace {

// Removal through a table of refusals: an attribute not in it goes.
struct Refusing {
  std::map<std::string, int> refusals;
  std::vector<std::string> tried;

  std::expected<std::vector<KeptAttribute>, std::string> remove_all(
      const std::vector<std::string>& names) {
    return remove_attributes(names, [this](const std::string& name) {
      tried.push_back(name);
      const auto refusal = refusals.find(name);
      return refusal == refusals.end() ? 0 : refusal->second;
    });
  }
};

const std::vector<std::string> kOnACopy = {"com.apple.quarantine", "com.apple.provenance",
                                           "com.example.tag"};

TEST(RemoveAttributes, KeepsWhatTheSystemRefusesAndRemovesTheRest) {
  for (const int refusal : {EPERM, EACCES, ENOTSUP}) {
    SCOPED_TRACE(refusal);
    Refusing removal{{{"com.apple.provenance", refusal}}, {}};
    const auto kept = removal.remove_all(kOnACopy);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].name, "com.apple.provenance");
    EXPECT_EQ((*kept)[0].error_number, refusal);
    EXPECT_EQ(removal.tried, kOnACopy);  // the attribute after the refused one is removed too
  }
}

TEST(RemoveAttributes, FailsOnAQuarantineMarkThatStaysOrAnyOtherError) {
  const struct {
    std::string name;
    int error_number;
  } cases[] = {
      {"com.apple.quarantine", EPERM},
      {"com.apple.quarantine", ENOTSUP},
      {"com.apple.provenance", EIO},
      {"com.example.tag", EROFS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.error_number));
    Refusing removal{{{c.name, c.error_number}}, {}};
    const auto kept = removal.remove_all(kOnACopy);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), system_error_text(c.error_number));
  }
}

TEST(AttributeNames, SplitsTheSystemsList) {
  using namespace std::string_view_literals;
  EXPECT_EQ(attribute_names("com.apple.quarantine\0com.apple.provenance\0"sv),
            (std::vector<std::string>{"com.apple.quarantine", "com.apple.provenance"}));
  EXPECT_TRUE(attribute_names(""sv).empty());
  EXPECT_EQ(attribute_names("a\0b"sv), (std::vector<std::string>{"a", "b"}));  // no final NUL
}

}  // namespace
}  // namespace vexmo
