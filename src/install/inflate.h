#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>

#include "install/unpacking.h"

namespace vexmo {

// One entry's content as libzip's own reader gives it: decompressed, checked when its data ends,
// and the same description for the same fault. With ISA-L a deflated entry's
// raw bytes come from libzip and are inflated here. One reader serves one thread, entry after
// entry, and keeps its inflater's state between them.
class EntryReader {
 public:
  EntryReader();
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // Opens entry `index` of `archive`, closing the entry open before; false, with error() set,
  // when libzip cannot.
  bool open(zip_t* archive, zip_uint64_t index, Inflater inflater);
  // As zip_fread: up to `size` bytes, all of them unless the data ends; 0 at the end once the
  // checks passed; -1 on a failure that error() describes.
  zip_int64_t read(char* into, std::uint64_t size);
  [[nodiscard]] const std::string& error() const { return error_; }
  // Whether the entry open now is inflated here rather than by libzip.
  [[nodiscard]] bool inflates_itself() const { return inflating_; }

 private:
  struct Isal;
  zip_int64_t inflate(char* into, std::uint64_t size);
  zip_int64_t fail(std::string description);
  void close();

  zip_file_t* file_ = nullptr;
  std::unique_ptr<Isal> isal_;  // inflates when set up for the entry open now
  bool inflating_ = false;
  std::string error_;
};

}  // namespace vexmo
