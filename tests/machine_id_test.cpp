#include "platform/machine_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/test_root.h"

namespace vexmo {
namespace {

// The identifier file decides when this Mac's turn in a rollout comes, so whatever cannot be a
// machine's own identifier counts as none (the end of the window), never as an identifier.
TEST(MachineIdentifier, TakesTheFileTextAndRefusesWhatIsNoIdentifier) {
  const test::TestRoot root;
  const auto file = root.dir() / "machine-id";
  const auto elsewhere = root.dir() / "elsewhere";
  test::write_file(elsewhere, "linked-id\n");
  const auto text = [&](std::string content) {
    return [&file, content] { test::write_file(file, content); };
  };
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> identifier;
  } cases[] = {
      {"an identifier", text("4c4c4544004a\n"), "4c4c4544004a"},
      {"surrounded by whitespace", text(" \t4c4c\r\n\n"), "4c4c"},
      {"the longest allowed", text(std::string(256, 'a')), std::string(256, 'a')},
      {"too long", text(std::string(257, 'a')), std::nullopt},
      {"uninitialized", text("uninitialized\n"), std::nullopt},
      {"blank", text(" \n\t\n"), std::nullopt},
      {"empty", text(""), std::nullopt},
      {"missing", [] {}, std::nullopt},
      {"a link to an identifier file", [&] { std::filesystem::create_symlink(elsewhere, file); },
       std::nullopt},
      {"a folder", [&] { std::filesystem::create_directory(file); }, std::nullopt},
      {"a FIFO, which no one writes", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file);
    c.arrange();
    EXPECT_EQ(machine_identifier_in(file), c.identifier);
  }
}

}  // namespace
}  // namespace vexmo
