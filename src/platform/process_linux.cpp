#include <unistd.h>

#include "platform/process.h"

namespace vexmo {

bool keep_only_standard_descriptors(posix_spawn_file_actions_t& actions, short& /*spawn_flags*/) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
}

}  // namespace vexmo
