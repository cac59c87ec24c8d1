#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexmo::release {

// What a payload may hold. pack checks the plugin folder on disk with these rules, sign and
// verify the entries of an archive made anywhere, so that both say the same about the same
// thing.

// One file or folder of a payload.
struct PayloadItem {
  std::string shown;     // how messages name it: its path on disk, or its entry name
  std::string relative;  // below the plugin folder, "/"-separated
  bool folder = false;
  std::uint64_t size = 0;  // of a file's content
};

// Hands a file's content to `feed` in pieces.
using ContentReader = std::function<void(const std::function<void(std::string_view)>& feed)>;

// Refuses a file or folder that has no place in a plugin: version-control folders, Finder's
// files, files named like secrets (unless `allowed` names them, by file name or relative path),
// and files whose content is a secret key or a payload archive.
[[nodiscard]] std::expected<void, std::string> check_item(const PayloadItem& item,
                                                          const ContentReader& read,
                                                          std::span<const std::string> allowed);

// Refuses two names that a Mac's disk takes for one: there the later would replace the earlier,
// and the plugin would not be what was packed. `prefix` goes before a relative path in the
// message. Names that look alike are shown with their code points.
[[nodiscard]] std::expected<void, std::string> check_names_apart(std::span<const PayloadItem> items,
                                                                 std::string_view prefix);

// Refuses files that unpack to more than clients unpack; `holder` begins the message ("the
// plugin folder holds").
[[nodiscard]] std::expected<void, std::string> check_unpacked_size(
    std::span<const PayloadItem> items, std::string_view holder);

// Bytes in MiB with one decimal, and " — largest: " with the largest files, for a message about a
// size limit.
[[nodiscard]] std::string mib(std::uint64_t bytes);
[[nodiscard]] std::string largest_files(std::span<const PayloadItem> items);

// A name in which every character beyond ASCII is written as its code point (<U+00E9>), so that
// two names a reader cannot tell apart can be.
[[nodiscard]] std::string code_points(std::string_view name);

}  // namespace vexmo::release
