#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "errors.h"
#include "install/unpacking.h"
#include "platform/descriptor.h"

namespace vexmo {

// The failure of an archive whose declared or written bytes pass kExpansionCeiling.
[[nodiscard]] std::unexpected<InstallError> expands_past_ceiling();

// A file entry whose name, folder and declared size have passed, waiting to be written.
struct FileJob {
  zip_uint64_t index = 0;                    // in the central directory
  std::shared_ptr<const Descriptor> folder;  // the folder the file goes in
  std::string name;                          // the file's name in that folder
  std::uint64_t declared = 0;                // the entry's declared uncompressed size
};

// A libzip archive over the payload that one thread at a time may read.
class PayloadReader {
 public:
  virtual ~PayloadReader() = default;
  virtual zip_t* archive() = 0;
};
// Opens the payload again for another worker; null when it cannot.
using OpenPayloadReader = std::function<std::unique_ptr<PayloadReader>()>;

// Writes file entries in batches, on several threads where a batch is large enough, with the
// outcome of writing them one by one in archive order: the same files and bytes, and on failure
// the first failing entry's message. The folders a batch's files go in exist before it is
// written; a batch is written out before anything could meet one of its files on disk (the
// same path again, or a folder through it), so the order of what is created never shows.
// Once a batch is large enough, further threads start writing it while files are still being
// queued; the calling thread joins them when the batch is written out.
class Unpacker {
 public:
  Unpacker(zip_t* archive, OpenPayloadReader open_reader, const Unpacking& unpacking);
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Called before an entry's folders or file are created: writes out the batch first where the
  // entry's path could meet a file waiting in it.
  [[nodiscard]] std::expected<void, InstallError> clear_way(std::string_view entry_name);
  // Adds a file to the batch (writing the batch out first when it holds too many folders open).
  [[nodiscard]] std::expected<void, InstallError> queue(FileJob job, std::string_view entry_name);
  // Writes every file of the batch.
  [[nodiscard]] std::expected<void, InstallError> flush();

 private:
  struct Worker;
  struct Result;
  struct Crew;
  Result write_file(Worker& worker, const FileJob& job, std::uint64_t budget,
                    const std::function<bool()>& abandoned);
  Result write_file_with(Inflater inflater, Worker& worker, const FileJob& job,
                         std::uint64_t budget, const std::function<bool()>& abandoned);
  [[nodiscard]] bool parallel_batch() const;
  void start_crew();
  void write_jobs(Worker& worker);
  void take_jobs(Worker& worker);
  [[nodiscard]] std::exception_ptr write_in_parallel(std::vector<Result>& results);
  void close_batch();
  void stop_crew();

  const Unpacking unpacking_;
  OpenPayloadReader open_reader_;
  std::vector<std::unique_ptr<Worker>> workers_;  // the first reads through the caller's archive
  std::vector<FileJob> batch_;                    // grows under the crew's lock while the crew runs
  std::unique_ptr<Crew> crew_;  // the threads writing the batch, once it is large enough
  std::unordered_set<std::string>
      batch_paths_;                    // the batch's files, as a file system may fold them
  bool batch_has_unfoldable_ = false;  // a file whose name folding does not cover
  std::uint64_t batch_declared_ = 0;
  std::size_t batch_folders_ = 0;  // folder descriptors the batch holds open
  std::uint64_t written_ = 0;      // bytes written by the batches before
};

}  // namespace vexmo
