#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "settings.h"

namespace vexmo {

// Selects the mode from args[1] (args[0] is the program name), runs it and returns the exit
// status, 0 or 1.
[[nodiscard]] int run_entry(std::span<const std::string_view> args, const Settings& settings);

// The six-line status report on standard output.
void print_status(const Settings& settings);

// One update cycle every interval, forever.
[[noreturn]] void run_daemon(const Settings& settings);

// The same loop, returning once `stop`, asked after each cycle with the number of cycles run so
// far, answers true. For tests and the soak benchmark; the program itself never stops the loop.
void run_daemon_until(const Settings& settings,
                      const std::function<bool(std::uint64_t cycles)>& stop);

}  // namespace vexmo
