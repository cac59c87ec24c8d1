#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "install/sha256.h"

namespace vexmo {

// Writes the payload's bytes to its file and digests them, on a thread of its own where one can
// be had. The transfer's thread then only receives and copies: digesting 85 MB takes about as
// long as a third of its download, and done piece by piece on that thread it held the transfer
// up by as much. The bytes are gathered into slots, so the file takes one write per slot rather
// than one per received piece. Without a thread the same happens on the caller's.
class PayloadWriter {
 public:
  static constexpr std::size_t kSlotBytes = 262'144;
  static constexpr std::size_t kSlots = 4;

  PayloadWriter(int file, Sha256 digest);
  ~PayloadWriter();
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;

  // Takes the next bytes; false once writing or digesting has failed, so the transfer can stop.
  [[nodiscard]] bool add(std::span<const char> bytes);
  // Writes what is still held and ends the thread: the digest of every byte taken, or the first
  // failure's description (the system's for a write, OpenSSL's for the digest).
  [[nodiscard]] std::expected<std::string, std::string> finish();

 private:
  struct Slot {
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kSlotBytes);
    std::size_t size = 0;
  };

  void hand_over();
  void write_out(Slot& slot);
  void run();

  const int file_;
  Sha256 digest_;
  std::array<Slot, kSlots> slots_;
  std::size_t handed_ = 0;   // slots handed to the thread so far; the next one is being filled
  std::size_t written_ = 0;  // slots the thread is done with
  bool closing_ = false;     // nothing more will be handed over
  bool finished_ = false;
  std::optional<std::string> failure_;
  std::exception_ptr thrown_;        // what ended the thread, if anything did
  bool stopped_ = false;             // the thread ended by an exception
  std::atomic<bool> failed_{false};  // failure_ is set: read without the lock
  std::mutex mutex_;  // guards handed_, written_, closing_, failure_, thrown_ and stopped_
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace vexmo
