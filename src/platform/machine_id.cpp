#include "platform/machine_id.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/descriptor.h"
#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

// A machine-id is 32 hexadecimal digits, a host UUID 36 characters; anything far longer is no
// identifier.
constexpr std::size_t kIdentifierLimit = 256;

}  // namespace

std::optional<std::string> machine_identifier_in(const std::filesystem::path& file) {
  const Descriptor fd =
      open_without_links(AT_FDCWD, file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat status {};
  if (!fd.is_open() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  const auto text = read_text(fd.get(), kIdentifierLimit);
  if (!text) return std::nullopt;
  const std::string_view identifier = trim_whitespace(*text);
  if (identifier.empty() || identifier == "uninitialized") return std::nullopt;
  return std::string(identifier);
}

std::optional<std::string> machine_identifier(const Settings& settings) {
  if (!settings.machine_id_file.empty()) return machine_identifier_in(settings.machine_id_file);
  return system_machine_identifier();
}

}  // namespace vexmo
