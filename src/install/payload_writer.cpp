#include "install/payload_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "text.h"

namespace vexmo {

PayloadWriter::PayloadWriter(int file, Sha256 digest) : file_(file), digest_(std::move(digest)) {
  try {
    thread_ = std::thread(&PayloadWriter::run, this);
  } catch (const std::system_error&) {
    // Written on the caller's thread instead: slower, the same bytes and digest.
  }
}

PayloadWriter::~PayloadWriter() {
  if (!finished_) (void)finish();
}

bool PayloadWriter::add(std::span<const char> bytes) {
  while (!bytes.empty() && !failed_.load(std::memory_order_acquire)) {
    // Only this thread changes handed_, so it is read here without the lock.
    Slot& slot = slots_[handed_ % kSlots];
    const std::size_t piece = std::min(bytes.size(), kSlotBytes - slot.size);
    std::memcpy(slot.bytes.get() + slot.size, bytes.data(), piece);
    slot.size += piece;
    bytes = bytes.subspan(piece);
    if (slot.size == kSlotBytes) hand_over();
  }
  return !failed_.load(std::memory_order_acquire);
}

// Hands the slot being filled to the thread, and waits until the next one is free.
void PayloadWriter::hand_over() {
  if (!thread_.joinable()) {
    write_out(slots_[handed_ % kSlots]);
    ++handed_;
    ++written_;
    return;
  }
  std::unique_lock lock(mutex_);
  ++handed_;
  changed_.notify_all();
  // A slot is filled again only once the thread is done with it, or has ended.
  changed_.wait(lock, [&] { return handed_ - written_ < kSlots || stopped_; });
}

// Writes and digests the slot's bytes unless something failed before, and empties it.
void PayloadWriter::write_out(Slot& slot) {
  const std::span<const char> bytes(slot.bytes.get(), slot.size);
  slot.size = 0;
  if (failed_.load(std::memory_order_acquire) || bytes.empty()) return;
  std::optional<std::string> failure;
  if (!write_all(file_, std::string_view(bytes.data(), bytes.size()))) {
    failure = system_error_text(errno);
  } else if (auto added = digest_.add(bytes); !added) {
    failure = std::move(added.error());
  }
  if (failure) {
    const std::scoped_lock lock(mutex_);
    failure_ = std::move(failure);
    failed_.store(true, std::memory_order_release);
  }
}

void PayloadWriter::run() {
  try {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return written_ < handed_ || closing_; });
      if (written_ == handed_) return;
      Slot& slot = slots_[written_ % kSlots];
      lock.unlock();
      write_out(slot);
      lock.lock();
      ++written_;
      changed_.notify_all();
    }
  } catch (...) {
    // An exception here (an allocation that failed) fails the download, as a failed write does;
    // its words are formed on the caller's thread, which may still have memory for them.
    {
      const std::scoped_lock lock(mutex_);
      thrown_ = std::current_exception();
      stopped_ = true;
      failed_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
  }
}

std::expected<std::string, std::string> PayloadWriter::finish() {
  finished_ = true;
  if (slots_[handed_ % kSlots].size > 0 && !failed_.load(std::memory_order_acquire)) hand_over();
  if (thread_.joinable()) {
    {
      const std::scoped_lock lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  if (thrown_) return std::unexpected(exception_text(thrown_));
  if (failure_) return std::unexpected(*failure_);
  return digest_.hex();
}

}  // namespace vexmo
