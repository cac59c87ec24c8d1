#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmo {

// The mark macOS puts on what came from the network or from a quarantined program; a copy the
// program makes never keeps it.
inline constexpr std::string_view kQuarantineAttribute = "com.apple.quarantine";

// An extended attribute left on a copy because the system refused to remove it.
struct KeptAttribute {
  std::string name;
  int error_number = 0;  // why the removal was refused
};

// Removes each of `names` through `remove`, which returns 0 (also for an attribute already gone)
// or the error number of its failure. One the system refuses to remove (EPERM, EACCES, ENOTSUP),
// as it refuses some of its own since macOS 13, is kept and listed, and the rest are still
// removed; but a quarantine mark that stays, or any other failure, is an error in the system's
// text.
[[nodiscard]] std::expected<std::vector<KeptAttribute>, std::string> remove_attributes(
    const std::vector<std::string>& names, const std::function<int(const std::string&)>& remove);

// The names in a list of extended attributes as the system fills it in: each ends with a NUL.
[[nodiscard]] std::vector<std::string> attribute_names(std::string_view listed);

}  // namespace vexmo
