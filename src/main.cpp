#include <csignal>
#include <string_view>
#include <vector>

#include "entry.h"
#include "settings.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output or error must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv, argv + argc);
  return vexmo::run_entry(args, vexmo::production_settings());
}
