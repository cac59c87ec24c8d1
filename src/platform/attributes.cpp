#include "platform/attributes.h"

#include <cerrno>

#include "text.h"

namespace vexmo {
namespace {

bool system_refuses_removal(int error_number) {
  return error_number == EPERM || error_number == EACCES || error_number == ENOTSUP;
}

}  // namespace

std::expected<std::vector<KeptAttribute>, std::string> remove_attributes(
    const std::vector<std::string>& names, const std::function<int(const std::string&)>& remove) {
  std::vector<KeptAttribute> kept;
  for (const std::string& name : names) {
    const int error_number = remove(name);
    if (error_number == 0) continue;
    if (!system_refuses_removal(error_number) || name == kQuarantineAttribute) {
      return std::unexpected(system_error_text(error_number));
    }
    kept.push_back({name, error_number});
  }
  return kept;
}

std::vector<std::string> attribute_names(std::string_view listed) {
  std::vector<std::string> names;
  while (!listed.empty()) {
    const std::size_t end = listed.find('\0');
    const std::string_view name = listed.substr(0, end);
    if (!name.empty()) names.emplace_back(name);
    if (end == std::string_view::npos) break;
    listed.remove_prefix(end + 1);
  }
  return names;
}

}  // namespace vexmo
