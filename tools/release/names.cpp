#include "names.h"

#include <utf8proc.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

namespace vexmo::release {
namespace {

struct Free {
  void operator()(utf8proc_uint8_t* bytes) const { std::free(bytes); }
};

// The path and each folder above it, without a trailing "/": "a/b/c" gives "a", "a/b", "a/b/c".
std::vector<std::string> path_and_parents(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> prefixes;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (slash > 0) prefixes.emplace_back(path.substr(0, slash));
  }
  if (!path.empty()) prefixes.emplace_back(path);
  return prefixes;
}

}  // namespace

std::string mac_name_form(std::string_view name) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t size = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
      static_cast<utf8proc_ssize_t>(name.size()), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD));
  const std::unique_ptr<utf8proc_uint8_t, Free> owned(mapped);
  if (size < 0) return std::string(name);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(size));
}

std::vector<std::pair<std::string, std::string>> same_on_a_mac(
    const std::vector<std::string>& paths) {
  // Every path and folder above it, as first written, by the form a Mac compares.
  std::map<std::string, std::string> first_by_form;
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& path : paths) {
    for (const std::string& prefix : path_and_parents(path)) {
      if (!seen.insert(prefix).second) continue;
      const auto [first, inserted] = first_by_form.emplace(mac_name_form(prefix), prefix);
      if (inserted) continue;
      // Below two folders that already part, everything parts again; report the folders only.
      const std::size_t slash = prefix.rfind('/');
      const std::size_t first_slash = first->second.rfind('/');
      const std::string_view parent =
          slash == std::string::npos ? "" : std::string_view(prefix).substr(0, slash);
      const std::string_view first_parent =
          first_slash == std::string::npos ? ""
                                           : std::string_view(first->second).substr(0, first_slash);
      if (parent == first_parent) pairs.emplace_back(first->second, prefix);
    }
  }
  return pairs;
}

}  // namespace vexmo::release
