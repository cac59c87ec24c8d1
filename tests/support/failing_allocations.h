// Every allocation of a test program that includes this header goes through here, so that a test
// can make allocations fail as they would on a machine out of memory, or throw something else in
// their place: an exception must end a stage or a cycle, never the program. Include it in one
// source file of a program only; it replaces the program's operator new and delete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace vexmo::test {

enum class Thrown { BadAlloc, RuntimeError, NotAnException };
struct NotAnException {};

namespace allocations {
inline std::atomic<std::size_t> failing_from{0};  // bytes; 0: none fails
inline std::atomic<Thrown> thrown{Thrown::BadAlloc};
inline std::atomic<bool> other_threads_only{false};
inline thread_local bool arming_thread = false;

inline thread_local bool making_exception = false;  // its own allocations succeed

[[noreturn]] inline void throw_in_place_of_memory() {
  switch (thrown.load(std::memory_order_relaxed)) {
    case Thrown::RuntimeError: {
      making_exception = true;
      std::runtime_error error("the volume went away");
      making_exception = false;
      throw error;
    }
    case Thrown::NotAnException:
      throw NotAnException{};
    case Thrown::BadAlloc:
      break;
  }
  throw std::bad_alloc();
}

inline void* allocate(std::size_t size) {
  const std::size_t limit = failing_from.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit && !making_exception &&
      !(other_threads_only.load(std::memory_order_relaxed) && arming_thread)) {
    throw_in_place_of_memory();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

inline void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace allocations

// While it lives, every allocation of `bytes` or more fails with std::bad_alloc, or throws
// `instead`; with `other_threads_only`, only on threads other than the one that made it.
class AllocationsFail {
 public:
  explicit AllocationsFail(std::size_t bytes, Thrown instead = Thrown::BadAlloc,
                           bool other_threads_only = false) {
    allocations::arming_thread = true;
    allocations::thrown = instead;
    allocations::other_threads_only = other_threads_only;
    allocations::failing_from = bytes;
  }
  AllocationsFail(const AllocationsFail&) = delete;
  AllocationsFail& operator=(const AllocationsFail&) = delete;
  ~AllocationsFail() {
    allocations::failing_from = 0;
    allocations::thrown = Thrown::BadAlloc;
    allocations::other_threads_only = false;
    allocations::arming_thread = false;
  }
};

}  // namespace vexmo::test

void* operator new(std::size_t size) {
  return vexmo::test::allocations::allocate(size);
}
void* operator new[](std::size_t size) {
  return vexmo::test::allocations::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return vexmo::test::allocations::allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return vexmo::test::allocations::allocate_or_null(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
