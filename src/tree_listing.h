#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "plugin.h"

namespace vexmo {

// A plugin folder's listing names every folder and regular file below it, one line each, sorted
// by the bytes of their paths:
//   "D {path}\n" for a folder, "F {size} {sha256} {path}\n" for a file,
// the size in decimal and the SHA-256 of the content in lower-case hexadecimal. The top-level
// WorkflowIntegration.node is left out: every installation puts the host's own there. A link, a
// FIFO, a device or a name holding a byte below 0x20 makes a folder match no listing.

// A listing holds at most this many entries: four bytes of the unpacked-size ceiling could not
// hold more than this many lines anyway, and it keeps what is held in memory to a few MiB.
inline constexpr std::size_t kTreeEntryLimit = 100'000;

struct TreeEntry {
  std::string path = {};  // below the plugin root, components joined by "/"
  bool folder = false;
  std::uint64_t size = 0;   // of a file
  std::string sha256 = {};  // of a file, 64 lower-case hexadecimal digits
  bool operator==(const TreeEntry&) const = default;
};

struct TreeLimits {
  std::uint64_t bytes;  // the files' sizes, in all
  std::size_t entries = kTreeEntryLimit;
};
// The unpacked-size ceiling and the entry limit: what an installation could have written.
[[nodiscard]] TreeLimits default_tree_limits();

// A folder as read: its entries sorted as the listing orders them, and whether every folder
// (the root included) has exactly the bits 0755 and every file 0644.
struct TreeReading {
  std::vector<TreeEntry> entries;
  bool uniform_modes = true;
};

// Reads the open folder `root` without following a link anywhere below it: only regular files
// are opened, non-blocking, each checked to be the file the walk found. A folder that passes the
// limits is refused before any content is read. The files are read once each, on two threads
// where there are many bytes. The error says why the folder matches no listing.
[[nodiscard]] std::expected<TreeReading, std::string> read_tree(
    int root, const TreeLimits& limits = default_tree_limits());

// The listing's bytes, for entries in listing order.
[[nodiscard]] std::string format_listing(const std::vector<TreeEntry>& entries);

// Reads a listing strictly: every line as format_listing writes it, in its order, no path twice,
// no empty or "."/".." component, no byte below 0x20, at most `limits.entries` lines. The error
// names the line.
[[nodiscard]] std::expected<std::vector<TreeEntry>, std::string> parse_listing(
    std::string_view text, const TreeLimits& limits = default_tree_limits());

// The SHA-256 of the listing's bytes, the release's `tree`.
[[nodiscard]] std::expected<std::string, std::string> listing_digest(std::string_view listing);

// Whether `text` is a digest as a listing's is written: 64 lower-case hexadecimal digits.
[[nodiscard]] bool is_lower_hex_digest(std::string_view text);

}  // namespace vexmo
