#include "platform/machine_id.h"

namespace vexmo {

std::optional<std::string> system_machine_identifier() {
  return machine_identifier_in("/etc/machine-id");
}

}  // namespace vexmo
