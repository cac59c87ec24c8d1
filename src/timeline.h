#pragma once

#include <chrono>
#include <string_view>

namespace vexmo {

// Where one run of the program spends its time, for the benchmark: a build configured with
// VEXMO_TIMELINE writes "timeline SECONDS STAGE" on standard error as each stage ends, SECONDS
// read from the monotonic clock, which every process on the machine shares. In any other build
// the marks do nothing.
void timeline_mark(std::string_view stage);
void timeline_mark_at(std::string_view stage, std::chrono::steady_clock::time_point when);

}  // namespace vexmo
