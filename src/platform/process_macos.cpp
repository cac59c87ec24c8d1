#include "platform/process.h"

namespace vexmo {

// With this flag the child inherits only the descriptors the file actions set up.
bool keep_only_standard_descriptors(posix_spawn_file_actions_t& /*actions*/, short& spawn_flags) {
  spawn_flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return true;
}

}  // namespace vexmo
