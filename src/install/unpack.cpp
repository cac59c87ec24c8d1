#include "install/unpack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "install/inflate.h"
#include "install/install.h"
#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

constexpr unsigned kMostWorkers = 4;
// Entry content goes to disk through a buffer of this size per worker. At 8 KiB the benchmark
// payload (210 MB unpacked, files of 100 KB on average) took 27,000 write calls, at 64 KiB 4,400,
// at 256 KiB about one per file; and below 32 KiB zlib also copies every byte it inflates into
// its own window.
constexpr std::size_t kCopyBufferBytes = 262'144;
// A batch holds the folders of its files open; past this many it is written out first.
constexpr std::size_t kMostBatchFolders = 64;
constexpr mode_t kCreatedFileMode = 0666;  // reduced by the umask

// The paths an entry's name passes through, its own last, as a file system that folds letter
// case sees them; empty when the name holds a byte beyond ASCII, whose folding (case and
// Unicode forms) is not worked out here.
std::vector<std::string> folded_paths(std::string_view name) {
  std::vector<std::string> paths;
  std::string path;
  for (std::size_t begin = 0; begin < name.size();) {
    std::size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(begin, end - begin);
    begin = end + 1;
    if (component.empty() || component == ".") continue;
    if (!path.empty()) path += '/';
    for (const char c : component) {
      if (static_cast<unsigned char>(c) >= 0x80) return {};
      path += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    paths.push_back(path);
  }
  return paths;
}

bool is_ascii(std::string_view name) {
  return std::ranges::none_of(name, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::unexpected<InstallError> expands_past_ceiling() {
  return std::unexpected(InstallError::unpack_failed(
      "archive expands past the " + std::to_string(kExpansionCeiling) + " byte ceiling"));
}

Unpacking default_unpacking() {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  Unpacking unpacking;
  unpacking.workers =
      cores < 1 ? 1 : std::min<unsigned>(static_cast<unsigned>(cores), kMostWorkers);
  unpacking.inflater = isal_built_in() ? Inflater::Isal : Inflater::Zlib;
  return unpacking;
}

// How writing one file ended. The message is formed on the calling thread from these.
struct Unpacker::Result {
  enum class Ending { NotStarted, Written, Failed, OverBudget, Abandoned };
  Ending ending = Ending::NotStarted;
  std::uint64_t written = 0;
  std::optional<std::string> reader_error;  // the reader's description, or else
  int system_error = 0;                     // the system's error number

  [[nodiscard]] std::unexpected<InstallError> failure() const {
    return std::unexpected(InstallError::unpack_failed(
        reader_error ? *reader_error : system_error_text(system_error)));
  }
};

struct Unpacker::Worker {
  std::unique_ptr<PayloadReader> own_reader;  // null for the first worker
  zip_t* archive = nullptr;                   // null until a further worker has its reader
  EntryReader entry;
  std::vector<char> buffer = std::vector<char>(kCopyBufferBytes);
  std::vector<std::pair<std::size_t, Result>> finished;  // by position in the batch
  std::exception_ptr thrown;                             // what ended its part of the batch
};

// The threads writing a batch while its files are still being queued. They take the files in
// order, each as it comes, and wait when they have caught up until more come or the batch is
// closed.
struct Unpacker::Crew {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::mutex mutex;
  std::condition_variable queued;  // a file was queued or the batch closed
  std::size_t next = 0;            // the next file to take, under the mutex
  bool closed = false;             // no more files come, under the mutex
  std::atomic<std::size_t> first_unwritten{kNone};
  std::vector<std::thread> threads;
  // Readers are opened one at a time: opening one converts every entry's time with mktime, and
  // glibc guards its time zone state with a lock that ThreadSanitizer cannot see.
  std::mutex opening;
};

Unpacker::Unpacker(zip_t* archive, OpenPayloadReader open_reader, const Unpacking& unpacking)
    : unpacking_(unpacking), open_reader_(std::move(open_reader)) {
  workers_.push_back(std::make_unique<Worker>());
  workers_.front()->archive = archive;
}

// Only a failure that ends extraction leaves a crew here: its threads leave the files not yet
// taken and the ones after the first.
Unpacker::~Unpacker() {
  if (!crew_) return;
  {
    const std::lock_guard lock(crew_->mutex);
    crew_->next = batch_.size();
    crew_->first_unwritten = 0;
  }
  stop_crew();
}

std::expected<void, InstallError> Unpacker::clear_way(std::string_view entry_name) {
  const std::vector<std::string> paths = folded_paths(entry_name);
  const bool meets = batch_has_unfoldable_ || !is_ascii(entry_name) ||
                     std::ranges::any_of(paths, [&](const std::string& path) {
                       return batch_paths_.contains(path);
                     });
  return meets ? flush() : std::expected<void, InstallError>{};
}

std::expected<void, InstallError> Unpacker::queue(FileJob job, std::string_view entry_name) {
  const bool new_folder = batch_.empty() || batch_.back().folder != job.folder;
  // A batch being written is written out first once a file of it was not written (how it ends
  // is then known), and before this file could take it past the ceiling left.
  const bool crew_done = crew_ && (crew_->first_unwritten.load() != Crew::kNone ||
                                   batch_declared_ + job.declared > kExpansionCeiling - written_);
  if ((new_folder && batch_folders_ == kMostBatchFolders) || crew_done) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (batch_.empty() || batch_.back().folder != job.folder) ++batch_folders_;
  const std::vector<std::string> paths = folded_paths(entry_name);
  if (paths.empty() || !is_ascii(entry_name)) {
    batch_has_unfoldable_ = true;
  } else {
    batch_paths_.insert(paths.back());
  }
  batch_declared_ += job.declared;  // no overflow: the declared total is within the ceiling
  if (crew_) {
    {
      const std::lock_guard lock(crew_->mutex);
      batch_.push_back(std::move(job));
    }
    crew_->queued.notify_one();
  } else {
    batch_.push_back(std::move(job));
    if (parallel_batch()) start_crew();
  }
  return {};
}

// Writes the file with the inflater chosen. A damaged stream may end differently in ISA-L than
// in zlib (a CRC error, or more bytes, for a code that zlib refuses), so an entry that fails or
// passes its budget is written again through libzip, whose word it always had.
Unpacker::Result Unpacker::write_file(Worker& worker, const FileJob& job, std::uint64_t budget,
                                      const std::function<bool()>& abandoned) {
  Result result = write_file_with(unpacking_.inflater, worker, job, budget, abandoned);
  const bool stopped = result.reader_error || result.ending == Result::Ending::OverBudget;
  if (stopped && worker.entry.inflates_itself()) {
    result = write_file_with(Inflater::Zlib, worker, job, budget, abandoned);
  }
  return result;
}

// Copies the entry, at most kExpansionCeiling bytes of it, into a new file. Reading on to the end
// of the entry's data is what makes the reader check its CRC-32 and size, so at the limit one
// more byte is asked for: none means the entry ended there and passed the checks; one means it
// is longer, and it is cut without an error. Writing past `budget` bytes ends it OverBudget
// before that piece is written.
Unpacker::Result Unpacker::write_file_with(Inflater inflater, Worker& worker, const FileJob& job,
                                           std::uint64_t budget,
                                           const std::function<bool()>& abandoned) {
  using Ending = Result::Ending;
  Result result;
  result.ending = Ending::Failed;
  Descriptor out(::openat(job.folder->get(), job.name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kCreatedFileMode));
  if (out.get() < 0) {
    result.system_error = errno;
    return result;
  }
  EntryReader& entry = worker.entry;
  if (!entry.open(worker.archive, job.index, inflater)) {
    result.reader_error = entry.error();
    return result;
  }
  std::vector<char>& buffer = worker.buffer;
  std::uint64_t& copied = result.written;
  for (;;) {
    const std::uint64_t wanted =
        copied == kExpansionCeiling
            ? 1
            : std::min<std::uint64_t>(buffer.size(), kExpansionCeiling - copied);
    const zip_int64_t got = entry.read(buffer.data(), wanted);
    if (got < 0) {
      result.reader_error = entry.error();
      return result;
    }
    if (got == 0 || copied == kExpansionCeiling) break;
    if (copied + static_cast<std::uint64_t>(got) > budget) {
      result.ending = Ending::OverBudget;
      return result;
    }
    if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      result.system_error = errno;
      return result;
    }
    copied += static_cast<std::uint64_t>(got);
    if (abandoned && abandoned()) {
      result.ending = Ending::Abandoned;
      return result;
    }
  }
  if (out.close() != 0) {
    result.system_error = errno;
    return result;
  }
  result.ending = Ending::Written;
  return result;
}

// On several threads each file may write up to its declared size. As long as every file before
// it kept to that, the ceiling's allowance at any file is at least its declared size, so a file
// that kept to it ends as it would one by one. The first file to want more ends OverBudget, and
// the batch goes on one by one from there.
bool Unpacker::parallel_batch() const {
  return unpacking_.workers > 1 && batch_.size() >= unpacking_.parallel_from_files &&
         batch_declared_ >= unpacking_.parallel_from_bytes &&
         batch_declared_ <= kExpansionCeiling - written_;
}

// Starts the further workers on the batch. The first worker reads through the caller's archive,
// which places the files meanwhile; it joins in when the batch is written out.
void Unpacker::start_crew() {
  while (workers_.size() < unpacking_.workers) workers_.push_back(std::make_unique<Worker>());
  crew_ = std::make_unique<Crew>();
  crew_->threads.reserve(unpacking_.workers - 1);
  for (unsigned w = 1; w < unpacking_.workers; ++w) {
    try {
      crew_->threads.emplace_back(&Unpacker::write_jobs, this, std::ref(*workers_[w]));
    } catch (const std::system_error&) {
      break;  // fewer threads, same outcome
    }
  }
}

// An exception on a worker (an allocation that failed) fails extraction like a file that could
// not be written: the workers leave the files not yet taken, and the batch's outcome is the
// exception's. It never leaves a thread of the crew.
void Unpacker::write_jobs(Worker& worker) {
  try {
    take_jobs(worker);
  } catch (...) {
    worker.thrown = std::current_exception();
    crew_->first_unwritten.store(0);
    crew_->queued.notify_all();
  }
}

// Writes the batch's files in order as they are queued, until the batch is closed and none is
// left, or a file before the next one was not written: a failure makes the workers leave the
// files after it. A further worker opens its reader here, off the thread that places the files.
void Unpacker::take_jobs(Worker& worker) {
  Crew& crew = *crew_;
  if (worker.archive == nullptr) {
    const std::lock_guard lock(crew.opening);
    worker.own_reader = open_reader_ ? open_reader_() : nullptr;
    if (!worker.own_reader) return;  // fewer workers, same outcome
    worker.archive = worker.own_reader->archive();
  }
  for (;;) {
    std::size_t at = 0;
    FileJob job;
    {
      std::unique_lock lock(crew.mutex);
      crew.queued.wait(lock, [&] { return crew.next < batch_.size() || crew.closed; });
      if (crew.next >= batch_.size() || crew.next > crew.first_unwritten.load()) return;
      at = crew.next++;
      job = batch_[at];
    }
    Result result =
        write_file(worker, job, job.declared, [&] { return crew.first_unwritten.load() < at; });
    if (result.ending != Result::Ending::Written) {
      std::size_t lowest = crew.first_unwritten.load();
      while (at < lowest && !crew.first_unwritten.compare_exchange_weak(lowest, at)) {
      }
    }
    worker.finished.emplace_back(at, std::move(result));
  }
}

// Closes the batch, writes what is left of it with the crew, and gathers how each file ended;
// the first exception a worker met, if any.
std::exception_ptr Unpacker::write_in_parallel(std::vector<Result>& results) {
  close_batch();
  write_jobs(*workers_.front());
  stop_crew();
  std::exception_ptr thrown;
  for (const auto& worker : workers_) {
    for (auto& [at, result] : worker->finished) results[at] = std::move(result);
    worker->finished.clear();
    if (!thrown) thrown = worker->thrown;
    worker->thrown = nullptr;
  }
  return thrown;
}

// No more files come: the crew's threads leave once none is left to take.
void Unpacker::close_batch() {
  {
    const std::lock_guard lock(crew_->mutex);
    crew_->closed = true;
  }
  crew_->queued.notify_all();
}

void Unpacker::stop_crew() {
  close_batch();
  for (std::thread& thread : crew_->threads) thread.join();
  crew_.reset();
}

std::expected<void, InstallError> Unpacker::flush() {
  using Ending = Result::Ending;
  std::vector<Result> results(batch_.size());
  std::size_t one_by_one_from = 0;
  std::expected<void, InstallError> outcome;
  if (crew_) {
    const std::exception_ptr thrown = write_in_parallel(results);
    if (thrown) outcome = std::unexpected(InstallError::unpack_failed(exception_text(thrown)));
    one_by_one_from = batch_.size();
    for (std::size_t at = 0; outcome && at < batch_.size(); ++at) {
      if (results[at].ending == Ending::Written) {
        written_ += results[at].written;
      } else if (results[at].ending == Ending::Failed) {
        outcome = results[at].failure();
        break;
      } else {
        one_by_one_from = at;
        break;
      }
    }
    // What later files wrote is undone before going on one by one, so that the files on disk
    // never hold more than the ceiling.
    for (std::size_t at = one_by_one_from + 1; outcome && at < batch_.size(); ++at) {
      if (results[at].ending == Ending::NotStarted) continue;
      const Descriptor emptied(::openat(batch_[at].folder->get(), batch_[at].name.c_str(),
                                        O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    }
  }
  for (std::size_t at = one_by_one_from; outcome && at < batch_.size(); ++at) {
    const Result result =
        write_file(*workers_.front(), batch_[at], kExpansionCeiling - written_, nullptr);
    if (result.ending == Ending::OverBudget) {
      outcome = expands_past_ceiling();
    } else if (result.ending != Ending::Written) {
      outcome = result.failure();
    } else {
      written_ += result.written;
    }
  }
  batch_.clear();
  batch_paths_.clear();
  batch_has_unfoldable_ = false;
  batch_declared_ = 0;
  batch_folders_ = 0;
  return outcome;
}

}  // namespace vexmo
