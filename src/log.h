#pragma once

#include <string_view>

#include "settings.h"

namespace vexmo {

// Writes "[{seconds}] {message}\n" to standard error, then appends it to the updater log,
// rotating the log once it has grown past its threshold. Never fails from the caller's view.
void log_message(const Settings& settings, std::string_view message);

}  // namespace vexmo
