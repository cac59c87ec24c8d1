#include "support/time_limits.h"

namespace vexmo::test {

namespace {
// A plain build on an idle machine moves several hundred MiB/s over loopback TLS; two sanitized
// tests at once on a machine at load 12 were seen at about 23 MiB/s.
constexpr std::uintmax_t kSlowestPlainRate = 16 << 20;  // bytes per second
constexpr std::chrono::seconds kConnection{10};
}  // namespace

std::chrono::seconds time_to_send(std::uintmax_t bytes) {
  const std::uintmax_t rate = kSlowestPlainRate / kSlowdown;
  return stretched(kConnection) + std::chrono::seconds((bytes + rate - 1) / rate);
}

}  // namespace vexmo::test
