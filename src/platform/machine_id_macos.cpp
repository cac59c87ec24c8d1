#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/machine_id.h"

namespace vexmo {

// The host UUID in its usual upper-case 8-4-4-4-12 form. The call may ask a system daemon, so it
// is given a few seconds, not forever.
std::optional<std::string> system_machine_identifier() {
  uuid_t uuid{};
  const timespec wait{.tv_sec = 5, .tv_nsec = 0};
  if (::gethostuuid(uuid, &wait) != 0) return std::nullopt;
  if (std::all_of(std::begin(uuid), std::end(uuid), [](unsigned char b) { return b == 0; })) {
    return std::nullopt;
  }
  std::string text;
  for (std::size_t i = 0; i < sizeof uuid; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", uuid[i]);
    text += hex;
  }
  return text;
}

}  // namespace vexmo
