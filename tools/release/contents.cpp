#include "contents.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "install/install.h"
#include "names.h"
#include "plugin.h"
#include "secrets.h"

namespace vexmo::release {
namespace {

constexpr std::string_view kVersionControlFolders[] = {".git", ".svn", ".hg", ".bzr", "CVS"};
constexpr std::string_view kSshKeyNames[] = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
constexpr std::string_view kNpmAuthMarks[] = {"_authToken", "_auth=", "_auth =", "_password"};
constexpr std::size_t kLargestNamed = 3;
constexpr double kMiB = 1024.0 * 1024.0;
// A payload archive begins with a local header (30 bytes) whose name is the plugin's folder.
constexpr std::size_t kLocalHeaderSize = 30;
// How much of a .npmrc file is searched for a token: such files are a few lines.
constexpr std::size_t kNpmrcRead = 64 * 1024;

std::string_view file_name(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// What a file is by its name alone when that name is a secret's, or nothing.
std::optional<std::string_view> secret_by_name(std::string_view name) {
  if (name == ".env" || name.starts_with(".env.")) return "an environment file of secrets (.env)";
  if (std::ranges::find(kSshKeyNames, name) != std::end(kSshKeyNames)) {
    return "an SSH private key file";
  }
  if (name.ends_with(".p12") || name.ends_with(".pfx")) return "a PKCS #12 key store";
  if (name == ".netrc") return "a .netrc file of logins";
  return std::nullopt;
}

// What the item is by its name when that has no place in a plugin, or nothing.
std::optional<std::string_view> stray_by_name(std::string_view name, bool folder) {
  if (folder) {
    if (std::ranges::find(kVersionControlFolders, name) != std::end(kVersionControlFolders)) {
      return "a version-control folder";
    }
    return std::nullopt;
  }
  if (name == ".DS_Store") return "a Finder .DS_Store file";
  if (name.starts_with("._")) return "an AppleDouble ._ file";
  return std::nullopt;
}

// What a file's content makes it when that has no place in a plugin, or nothing. A .npmrc file
// is a secret's only when it holds a token.
struct ContentVerdict {
  std::optional<std::string_view> stray;
  bool npm_token = false;
};

ContentVerdict look_inside(const PayloadItem& item, const ContentReader& read) {
  SecretScan scan;
  const bool npmrc = file_name(item.relative) == ".npmrc";
  const std::string top = std::string(kPluginId) + "/";
  const std::size_t header = kLocalHeaderSize + top.size();
  std::string start, npm_text;
  read([&](std::string_view bytes) {
    scan.feed(bytes);
    if (start.size() < header) start += bytes.substr(0, header - start.size());
    if (npmrc && npm_text.size() < kNpmrcRead) {
      npm_text += bytes.substr(0, kNpmrcRead - npm_text.size());
    }
  });
  ContentVerdict verdict;
  verdict.npm_token = std::ranges::any_of(kNpmAuthMarks, [&](std::string_view mark) {
    return npm_text.find(mark) != std::string::npos;
  });
  if (const auto secret = scan.found()) {
    verdict.stray = secret;
  } else if (start.starts_with("PK\x03\x04") && start.size() == header &&
             start.substr(kLocalHeaderSize) == top) {
    verdict.stray = "a payload archive";
  }
  return verdict;
}

std::string stray_message(const PayloadItem& item, std::string_view what) {
  return item.shown + " is " + std::string(what) +
         "; a payload holds the plugin alone \u2014 take it out of the plugin folder and pack "
         "again";
}

// Whether two names are one text once both are composed (NFC): a reader sees no difference.
bool look_alike(std::string_view a, std::string_view b) {
  const auto composed = [](std::string_view name) {
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t size =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                     static_cast<utf8proc_ssize_t>(name.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    std::string text = size < 0 ? std::string(name)
                                : std::string(reinterpret_cast<const char*>(mapped),
                                              static_cast<std::size_t>(size));
    std::free(mapped);
    return text;
  };
  return composed(a) == composed(b);
}

}  // namespace

std::expected<void, std::string> check_item(const PayloadItem& item, const ContentReader& read,
                                            std::span<const std::string> allowed) {
  const std::string_view name = file_name(item.relative);
  if (const auto what = stray_by_name(name, item.folder)) {
    return std::unexpected(stray_message(item, *what));
  }
  if (item.folder) return {};
  const ContentVerdict inside = look_inside(item, read);
  if (inside.stray) return std::unexpected(stray_message(item, *inside.stray));
  std::optional<std::string_view> secret = secret_by_name(name);
  if (!secret && inside.npm_token) secret = "an .npmrc file with an auth token";
  const bool is_allowed = std::ranges::any_of(allowed, [&](const std::string& allowed_name) {
    return allowed_name == name || allowed_name == item.relative;
  });
  if (secret && !is_allowed) {
    return std::unexpected(stray_message(item, *secret) + ", or add --allow " + item.relative +
                           " if it holds no secret");
  }
  return {};
}

std::expected<void, std::string> check_names_apart(std::span<const PayloadItem> items,
                                                   std::string_view prefix) {
  std::vector<std::string> names;
  for (const PayloadItem& item : items) names.push_back(item.relative);
  const auto same = same_on_a_mac(names);
  if (same.empty()) return {};
  const auto& [first, second] = same.front();
  const bool alike = look_alike(first, second);
  const auto shown = [&](const std::string& name) {
    return std::string(prefix) + (alike ? code_points(name) : name);
  };
  return std::unexpected(shown(first) + " and " + shown(second) +
                         " are one name on a Mac, whose disk ignores case and Unicode "
                         "normalisation: one would replace the other \u2014 rename one of them");
}

std::expected<void, std::string> check_unpacked_size(std::span<const PayloadItem> items,
                                                     std::string_view holder) {
  std::uint64_t total = 0;
  for (const PayloadItem& item : items) total += item.size;
  if (total <= kExpansionCeiling) return {};
  return std::unexpected(std::string(holder) + " " + mib(total) + "; clients unpack at most " +
                         mib(kExpansionCeiling) + largest_files(items));
}

std::string mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  return text;
}

std::string largest_files(std::span<const PayloadItem> items) {
  std::vector<const PayloadItem*> files;
  for (const PayloadItem& item : items) {
    if (!item.folder) files.push_back(&item);
  }
  std::ranges::sort(files, std::ranges::greater(), &PayloadItem::size);
  std::string text;
  for (std::size_t i = 0; i < std::min(files.size(), kLargestNamed); ++i) {
    text +=
        (i == 0 ? " \u2014 largest: " : ", ") + files[i]->shown + " (" + mib(files[i]->size) + ")";
  }
  return text;
}

std::string code_points(std::string_view name) {
  std::string text;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t at = 0;
  const auto size = static_cast<utf8proc_ssize_t>(name.size());
  while (at < size) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + at, size - at, &code);
    if (length <= 0) return std::string(name);  // not UTF-8: shown as it stands
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else {
      char point[16];
      std::snprintf(point, sizeof point, "<U+%04X>", static_cast<unsigned>(code));
      text += point;
    }
    at += length;
  }
  return text;
}

}  // namespace vexmo::release
