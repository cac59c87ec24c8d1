#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "settings.h"

namespace vexmo {

// The stable identifier of this machine: settings.machine_id_file when set, else the system's
// own. Nothing when there is none, or it cannot be read.
[[nodiscard]] std::optional<std::string> machine_identifier(const Settings& settings);

// The identifier held in a file: its text without surrounding whitespace. Nothing for a file
// that is missing, a link, not a regular file, empty, longer than an identifier can be, or that
// says "uninitialized" (a Linux system that has not booted through once).
[[nodiscard]] std::optional<std::string> machine_identifier_in(const std::filesystem::path& file);

// The system's own identifier (one file per system).
[[nodiscard]] std::optional<std::string> system_machine_identifier();

}  // namespace vexmo
