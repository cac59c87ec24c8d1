#pragma once

#include <chrono>
#include <cstdint>

// Time limits in tests are there to end a test that is stuck, never to judge speed: each is
// stretched for the builds that run several times slower, and a limit on sending data grows
// with the size sent.

namespace vexmo::test {

#if defined(__SANITIZE_THREAD__)
#define VEXMO_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXMO_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VEXMO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXMO_TEST_ASAN 1
#endif
#endif

// How many times slower than a plain build this one may run on a machine busy with other work:
// ThreadSanitizer watches every memory access and lock, AddressSanitizer every access.
#if defined(VEXMO_TEST_TSAN)
inline constexpr int kSlowdown = 8;
#elif defined(VEXMO_TEST_ASAN)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

// A limit for work that takes well under `plain` in a plain build on a busy machine.
template <typename Rep, typename Period>
constexpr auto stretched(std::chrono::duration<Rep, Period> plain) {
  return plain * kSlowdown;
}

// The time to allow for sending `bytes` through the loopback test server and storing them:
// a fixed part for the connection, then a rate far below what a busy machine reaches.
std::chrono::seconds time_to_send(std::uintmax_t bytes);

}  // namespace vexmo::test
