#include "timeline.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vexmo {

#ifdef VEXMO_TIMELINE
void timeline_mark_at(std::string_view stage, std::chrono::steady_clock::time_point when) {
  const std::chrono::duration<double> since = when.time_since_epoch();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.6f", since.count());
  const std::string line = "timeline " + std::string(seconds) + " " + std::string(stage) + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
}
#else
void timeline_mark_at(std::string_view, std::chrono::steady_clock::time_point) {}
#endif

void timeline_mark(std::string_view stage) {
  timeline_mark_at(stage, std::chrono::steady_clock::now());
}

}  // namespace vexmo
