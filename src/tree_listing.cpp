#include "tree_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "install/install.h"
#include "install/sha256.h"
#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr std::size_t kReadBytes = 262'144;
// Below this many bytes in all one thread reads every file: starting a second costs more than
// it saves.
constexpr std::uint64_t kParallelFromBytes = 4 * 1024 * 1024;
constexpr std::size_t kDigestDigits = 64;

struct ListingCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

bool has_control_byte(std::string_view name) {
  return std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool has_mode(const struct stat& status, mode_t mode) {
  return (status.st_mode & 07777) == mode;
}

std::string kind_text(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "neither a file nor a folder";
}

// What the walk found, with the identity that the reading checks again.
struct Found {
  TreeEntry entry;
  dev_t device = 0;
  ino_t inode = 0;
};

std::string_view shown(std::string_view path) {
  return path.empty() ? "." : path;
}

// The folders and files below the root, found by their status alone: nothing is opened but
// folders, so nothing is read until the whole tree has passed the limits.
class Walk {
 public:
  Walk(int root, const TreeLimits& limits) : root_(root), limits_(limits) {}

  std::expected<void, std::string> run() {
    std::vector<Found> folders{Found{}};  // the root, by the empty path
    while (!folders.empty()) {
      Found folder = std::move(folders.back());
      folders.pop_back();
      if (auto listed = list_folder(folder, folders); !listed) return listed;
    }
    return {};
  }

  std::vector<Found> found;
  std::uint64_t bytes = 0;
  bool uniform_modes = true;

 private:
  std::expected<void, std::string> list_folder(const Found& folder, std::vector<Found>& folders) {
    const std::string& path = folder.entry.path;
    const bool top = path.empty();
    Descriptor opened = open_without_links(root_, top ? "." : path.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (!opened.is_open() || ::fstat(opened.get(), &status) != 0) {
      return std::unexpected(std::string(shown(path)) + ": " + system_error_text(errno));
    }
    if (!top && (status.st_dev != folder.device || status.st_ino != folder.inode)) {
      return std::unexpected(path + " changed while it was read");
    }
    if (!has_mode(status, kFolderMode)) uniform_modes = false;
    const std::unique_ptr<DIR, ListingCloser> listing(::fdopendir(opened.get()));
    if (!listing) return std::unexpected(path + ": " + system_error_text(errno));
    const int at = opened.release();
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(listing.get());
      if (item == nullptr) {
        if (errno != 0)
          return std::unexpected(std::string(shown(path)) + ": " + system_error_text(errno));
        return {};
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      if (top && name == kBridgeModuleName) continue;
      if (has_control_byte(name)) {
        return std::unexpected("a name in " + std::string(shown(path)) +
                               " holds a byte below 0x20");
      }
      if (auto added = add(at, path, item->d_name, folders); !added) return added;
    }
  }

  std::expected<void, std::string> add(int at, const std::string& folder, const char* name,
                                       std::vector<Found>& folders) {
    Found entry{.entry = {.path = folder.empty() ? name : folder + "/" + name}};
    struct stat status {};
    if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(entry.entry.path + ": " + system_error_text(errno));
    }
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
      return std::unexpected(entry.entry.path + " is " + kind_text(status.st_mode));
    }
    if (found.size() == limits_.entries) {
      return std::unexpected("more than " + std::to_string(limits_.entries) + " entries");
    }
    entry.device = status.st_dev;
    entry.inode = status.st_ino;
    entry.entry.folder = S_ISDIR(status.st_mode);
    if (!entry.entry.folder) {
      entry.entry.size = static_cast<std::uint64_t>(status.st_size);
      if (entry.entry.size > limits_.bytes - std::min(bytes, limits_.bytes)) {
        return std::unexpected("more than " + std::to_string(limits_.bytes) + " bytes in all");
      }
      bytes += entry.entry.size;
    } else {
      folders.push_back(entry);
    }
    found.push_back(std::move(entry));
    return {};
  }

  int root_;
  TreeLimits limits_;
};

// Reads the files the walk found, each once, sharing them out between the threads that call
// run(). The first failure stops every thread.
class Reading {
 public:
  Reading(int root, std::vector<Found>& found) : root_(root), found_(found) {}

  void run() {
    try {
      const auto buffer = std::make_unique<char[]>(kReadBytes);
      for (;;) {
        if (failed_.load()) return;
        const std::size_t index = next_.fetch_add(1);
        if (index >= found_.size()) return;
        Found& file = found_[index];
        if (file.entry.folder) continue;
        if (auto digest = read_file(file, buffer.get()); digest) {
          file.entry.sha256 = std::move(*digest);
        } else {
          fail(std::move(digest.error()));
        }
      }
    } catch (const std::exception& error) {
      // Recording the text may itself fail for want of memory; the walk fails all the same.
      failed_.store(true);
      try {
        fail(error.what());
      } catch (const std::exception&) {
      }
    }
  }

  [[nodiscard]] bool uniform_modes() const { return uniform_modes_.load(); }
  [[nodiscard]] std::optional<std::string> failure() {
    const std::scoped_lock lock(mutex_);
    if (!failure_ && failed_.load()) return system_error_text(ENOMEM);
    return failure_;
  }

 private:
  std::expected<std::string, std::string> read_file(const Found& file, char* buffer) {
    const std::string& path = file.entry.path;
    const Descriptor opened = open_without_links(
        root_, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (!opened.is_open() || ::fstat(opened.get(), &status) != 0) {
      return std::unexpected(path + ": " + system_error_text(errno));
    }
    if (!S_ISREG(status.st_mode) || status.st_dev != file.device || status.st_ino != file.inode) {
      return std::unexpected(path + " changed while it was read");
    }
    if (!has_mode(status, kFileMode)) uniform_modes_.store(false);
    auto digest = Sha256::start();
    if (!digest) return std::unexpected(digest.error());
    // One byte past the size found shows a file that grew since.
    const std::uint64_t size = file.entry.size;
    std::uint64_t done = 0;
    for (;;) {
      const std::uint64_t wanted = std::min<std::uint64_t>(kReadBytes, size + 1 - done);
      const ssize_t got = ::read(opened.get(), buffer, wanted);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(path + ": " + system_error_text(errno));
      }
      if (got == 0) break;
      done += static_cast<std::uint64_t>(got);
      if (done > size) break;
      if (auto added = digest->add({buffer, static_cast<std::size_t>(got)}); !added) {
        return std::unexpected(added.error());
      }
    }
    if (done != size) return std::unexpected(path + " changed while it was read");
    return digest->hex();
  }

  void fail(std::string description) {
    const std::scoped_lock lock(mutex_);
    if (!failure_) failure_ = std::move(description);
    failed_.store(true);
  }

  int root_;
  std::vector<Found>& found_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> uniform_modes_{true};
  std::mutex mutex_;
  std::optional<std::string> failure_;
};

}  // namespace

TreeLimits default_tree_limits() {
  return TreeLimits{.bytes = kExpansionCeiling, .entries = kTreeEntryLimit};
}

std::expected<TreeReading, std::string> read_tree(int root, const TreeLimits& limits) {
  Walk walk(root, limits);
  if (auto walked = walk.run(); !walked) return std::unexpected(walked.error());
  std::ranges::sort(walk.found, {},
                    [](const Found& found) -> const std::string& { return found.entry.path; });

  Reading reading(root, walk.found);
  std::thread helper;
  if (walk.bytes >= kParallelFromBytes) {
    try {
      helper = std::thread([&reading] { reading.run(); });
    } catch (const std::system_error&) {
      // One thread reads them all.
    }
  }
  reading.run();
  if (helper.joinable()) helper.join();
  if (auto failure = reading.failure()) return std::unexpected(std::move(*failure));

  TreeReading tree{.entries = {}, .uniform_modes = walk.uniform_modes && reading.uniform_modes()};
  tree.entries.reserve(walk.found.size());
  for (Found& found : walk.found) tree.entries.push_back(std::move(found.entry));
  return tree;
}

std::string format_listing(const std::vector<TreeEntry>& entries) {
  std::string text;
  for (const TreeEntry& entry : entries) {
    if (entry.folder) {
      text += "D ";
    } else {
      text += "F " + std::to_string(entry.size) + " " + entry.sha256 + " ";
    }
    text += entry.path;
    text += '\n';
  }
  return text;
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == kDigestDigits && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

namespace {

bool is_listed_path(std::string_view path) {
  if (path.empty() || has_control_byte(path)) return false;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// A size as format_listing writes it: decimal digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> listed_size(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return size;
}

// One line without its line feed, or why it is not one.
std::expected<TreeEntry, std::string> parse_line(std::string_view line) {
  TreeEntry entry;
  if (line.starts_with("D ")) {
    entry.folder = true;
    line.remove_prefix(2);
  } else if (line.starts_with("F ")) {
    line.remove_prefix(2);
    const std::size_t space = line.find(' ');
    const auto size = listed_size(line.substr(0, space));
    if (space == std::string_view::npos || !size) return std::unexpected("no size");
    entry.size = *size;
    line.remove_prefix(space + 1);
    if (line.size() <= kDigestDigits || line[kDigestDigits] != ' ' ||
        !is_lower_hex_digest(line.substr(0, kDigestDigits))) {
      return std::unexpected("no SHA-256 in lower-case hexadecimal");
    }
    entry.sha256 = line.substr(0, kDigestDigits);
    line.remove_prefix(kDigestDigits + 1);
  } else {
    return std::unexpected("neither \"D \" nor \"F \" at its start");
  }
  if (!is_listed_path(line)) return std::unexpected("not a path below the folder");
  entry.path = line;
  return entry;
}

}  // namespace

std::expected<std::vector<TreeEntry>, std::string> parse_listing(std::string_view text,
                                                                 const TreeLimits& limits) {
  std::vector<TreeEntry> entries;
  std::unordered_set<std::string> folders;
  std::uint64_t bytes = 0;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::unexpected(where + "no line feed at its end");
    auto entry = parse_line(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!entry) return std::unexpected(where + entry.error());
    if (entries.size() == limits.entries) {
      return std::unexpected(where + "more than " + std::to_string(limits.entries) + " entries");
    }
    if (!entries.empty() && entry->path <= entries.back().path) {
      return std::unexpected(where + "not after the line before in byte order");
    }
    const std::size_t slash = entry->path.rfind('/');
    if (slash == std::string::npos) {
      if (entry->path == kBridgeModuleName) return std::unexpected(where + "the host's module");
    } else if (!folders.contains(entry->path.substr(0, slash))) {
      return std::unexpected(where + "its folder is not listed");
    }
    if (!entry->folder) {
      if (entry->size > limits.bytes - std::min(bytes, limits.bytes)) {
        return std::unexpected(where + "more than " + std::to_string(limits.bytes) +
                               " bytes in all");
      }
      bytes += entry->size;
    }
    if (entry->folder) folders.insert(entry->path);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<std::string, std::string> listing_digest(std::string_view listing) {
  auto digest = Sha256::start();
  if (!digest) return std::unexpected(digest.error());
  if (auto added = digest->add(listing); !added) return std::unexpected(added.error());
  return digest->hex();
}

}  // namespace vexmo
