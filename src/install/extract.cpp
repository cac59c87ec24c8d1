#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/install.h"
#include "install/stored_names.h"
#include "install/unpack.h"
#include "platform/descriptor.h"
#include "text.h"

namespace vexmo {
namespace {

// The archive is read through a buffer of this size. The reader seeks before each 8 KiB it reads:
// through a stdio stream that took 17,000 system calls for the benchmark payload even with a
// 64 KiB buffer, each costly in a virtual machine; through this one, about 350 reads.
constexpr std::size_t kReadBufferBytes = 262'144;
constexpr mode_t kCreatedFolderMode = 0777;  // reduced by the umask
// Each further worker opens the archive again and holds its own copy of the central directory,
// about 300 bytes an entry: 300,000 entries took 105 MiB with one worker and 365 MiB with four.
// Above this many entries one worker unpacks; at this many, each further one adds about 3.5 MiB.
constexpr zip_int64_t kMostEntriesForWorkers = 10'000;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

std::unexpected<InstallError> failure(std::string description) {
  return std::unexpected(InstallError::unpack_failed(std::move(description)));
}

std::unexpected<InstallError> system_failure(int error_number) {
  return failure(system_error_text(error_number));
}

// The open payload as the reader sees it: reads come from one buffer refilled with pread, so
// the reader's many small reads and seeks (one of each per 8 KiB it inflates) cost no system call
// each, and the descriptor's shared position is never moved. It lives as long as the archive.
class PayloadSource {
 public:
  explicit PayloadSource(const Descriptor& payload)
      : fd_(payload.get()), buffer_(kReadBufferBytes) {
    zip_error_init(&error_);
  }
  ~PayloadSource() { zip_error_fini(&error_); }
  PayloadSource(const PayloadSource&) = delete;
  PayloadSource& operator=(const PayloadSource&) = delete;

  static zip_int64_t command(void* state, void* data, zip_uint64_t length,
                             zip_source_cmd_t command) {
    return static_cast<PayloadSource*>(state)->run(data, length, command);
  }

 private:
  zip_int64_t run(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        return open();
      case ZIP_SOURCE_READ:
        return read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* status = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        if (status == nullptr) return -1;
        zip_stat_init(status);
        status->size = size_;
        status->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(
            position_, size_, data, length, &error_);
        if (to < 0) return -1;
        position_ = static_cast<zip_uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t open() {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
      zip_error_set(&error_, ZIP_ER_OPEN, errno);
      return -1;
    }
    size_ = static_cast<zip_uint64_t>(status.st_size);
    position_ = 0;
    filled_ = 0;
    return 0;
  }

  zip_int64_t read(char* into, zip_uint64_t length) {
    zip_uint64_t done = 0;
    while (done < length && position_ < size_) {
      if (position_ < start_ || position_ >= start_ + filled_) {
        ssize_t got = -1;
        do {
          got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(position_));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
          zip_error_set(&error_, ZIP_ER_READ, errno);
          return -1;
        }
        if (got == 0) break;  // the file is shorter than it was
        start_ = position_;
        filled_ = static_cast<zip_uint64_t>(got);
      }
      const zip_uint64_t offset = position_ - start_;
      const zip_uint64_t piece = std::min(length - done, filled_ - offset);
      std::memcpy(into + done, buffer_.data() + offset, piece);
      done += piece;
      position_ += piece;
    }
    return static_cast<zip_int64_t>(done);
  }

  int fd_;
  std::vector<char> buffer_;
  zip_uint64_t start_ = 0;   // the file offset of the buffer's first byte
  zip_uint64_t filled_ = 0;  // how many bytes of the buffer hold the file
  zip_uint64_t size_ = 0;
  zip_uint64_t position_ = 0;
  zip_error_t error_;
};

std::expected<Archive, InstallError> open_archive(PayloadSource& payload) {
  zip_error_t error;
  zip_error_init(&error);
  Archive archive;
  if (zip_source_t* source = zip_source_function_create(&PayloadSource::command, &payload, &error)) {
    archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) zip_source_free(source);
  }
  const int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (!archive) return failure(reader_error_text(code));
  return archive;
}

// A further worker's own reader: the archive opened again over the same descriptor, read with
// pread through a buffer of its own.
class OwnPayloadReader final : public PayloadReader {
 public:
  static std::unique_ptr<PayloadReader> open(const Descriptor& payload) {
    auto reader = std::unique_ptr<OwnPayloadReader>(new OwnPayloadReader(payload));
    auto archive = open_archive(reader->source_);
    if (!archive) return nullptr;
    reader->archive_ = std::move(*archive);
    return reader;
  }
  zip_t* archive() override { return archive_.get(); }

 private:
  explicit OwnPayloadReader(const Descriptor& payload) : source_(payload) {}
  PayloadSource source_;  // outlives the archive, which reads through it
  Archive archive_;
};

// The folder names along `path`, without empty and "." pieces.
std::vector<std::string> folder_names(std::string_view path) {
  std::vector<std::string> names;
  for (std::size_t begin = 0; begin < path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(begin, end - begin);
    if (!name.empty() && name != ".") names.emplace_back(name);
    begin = end + 1;
  }
  return names;
}

// Creates the folders below `base` one at a time and returns the last one opened. Nothing is
// followed: every step is relative to the folder opened before it, and a link or file in the
// way is an error.
std::expected<Descriptor, InstallError> open_folders(int base,
                                                     const std::vector<std::string>& names) {
  Descriptor folder(::dup(base));
  if (folder.get() < 0) return system_failure(errno);
  for (const std::string& name : names) {
    if (::mkdirat(folder.get(), name.c_str(), kCreatedFolderMode) != 0 && errno != EEXIST) {
      return system_failure(errno);
    }
    Descriptor next(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return system_failure(errno);
    folder = std::move(next);
  }
  return folder;
}

// The folder of the last file written, kept open for the next file entry with the same parent
// path: an archive lists a folder's files together, and opening the folders again step by step
// took about ten system calls per file. Nothing removes a folder while extracting, so the
// descriptor still names the folder that the path was opened to. Files waiting to be written
// share it.
class ParentFolder {
 public:
  std::expected<std::shared_ptr<const Descriptor>, InstallError> open(int base,
                                                                      std::string_view path) {
    if (!folder_ || path != path_) {
      auto opened = open_folders(base, folder_names(path));
      if (!opened) return std::unexpected(opened.error());
      folder_ = std::make_shared<const Descriptor>(std::move(*opened));
      path_ = path;
    }
    return folder_;
  }

 private:
  std::string path_;
  std::shared_ptr<const Descriptor> folder_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::expected<void, InstallError> extract_payload(const Staging& staging,
                                                  const Descriptor& payload,
                                                  const Unpacking& unpacking) {
  PayloadSource source(payload);  // outlives the archive, which reads through it
  auto archive = open_archive(source);
  if (!archive) return std::unexpected(archive.error());
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  auto stored_names = StoredNames::locate(payload, static_cast<std::uint64_t>(count));
  if (!stored_names) return std::unexpected(stored_names.error());

  const int into = staging.folder.get();
  if (::mkdirat(into, kUnpackedName.data(), kCreatedFolderMode) != 0 && errno != EEXIST) {
    return system_failure(errno);
  }
  const Descriptor base(
      ::openat(into, kUnpackedName.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (base.get() < 0) return system_failure(errno);

  Unpacking chosen = unpacking;
  if (count > kMostEntriesForWorkers) chosen.workers = 1;
  ParentFolder parent;
  std::uint64_t declared_total = 0;
  // Files are written in batches, on several threads where a batch is large, with the outcome of
  // writing them here one by one.
  Unpacker unpacker(
      archive->get(), [&payload] { return OwnPayloadReader::open(payload); }, chosen);
  const auto place_entry = [&](zip_uint64_t index) -> std::expected<void, InstallError> {
    zip_stat_t status;
    zip_stat_init(&status);
    // Strict decoding: code page 437 unless the entry's flags declare UTF-8.
    if (zip_stat_index(archive->get(), index, ZIP_FL_ENC_STRICT, &status) != 0) {
      return failure(zip_strerror(archive->get()));
    }
    if (status.encryption_method != ZIP_EM_NONE) {
      return failure(reader_error_text(ZIP_ER_ENCRNOTSUPP));
    }
    // The reader would also decompress bzip2, xz and others; only stored and deflate are taken.
    if (status.comp_method != ZIP_CM_STORE && status.comp_method != ZIP_CM_DEFLATE) {
      return failure(reader_error_text(ZIP_ER_COMPNOTSUPP));
    }
    // Opened here to check that it can be read; its file is written later, from a new opening.
    // Opening it as stored bytes finds every fault that opening it to inflate finds: the local
    // header and the data's extent are checked the same way, and the inflating and CRC layers
    // on top can only fail to get memory. It saves setting up zlib for every entry.
    if (const Entry entry(zip_fopen_index(archive->get(), index, ZIP_FL_COMPRESSED)); !entry) {
      return failure(zip_strerror(archive->get()));
    }
    const char* const raw_name = zip_get_name(archive->get(), index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return failure(zip_strerror(archive->get()));
    // What the reader's copy cannot show (a NUL, another name other readers take) the
    // stored-name reader has judged.
    const auto unsafe = stored_names->next(raw_name, status.crc);
    if (!unsafe) return std::unexpected(unsafe.error());

    // A view of the reader's own copy, which lives as long as the archive is open.
    const std::string_view name = status.name;
    if (*unsafe) {
      return failure("entry " + (*unsafe)->other.value_or(std::string(name)) +
                     " has an unsafe path");
    }
    switch (judge_path(name)) {
      case PathVerdict::Unsafe:
        return failure("entry " + std::string(name) + " has an unsafe path");
      case PathVerdict::Traversal:
        return failure("path traversal in " + std::string(name));
      case PathVerdict::Safe:
        break;
    }

    if (auto cleared = unpacker.clear_way(name); !cleared) return cleared;
    const bool is_folder = name.ends_with('/') || name.ends_with('\\');
    if (is_folder) {
      auto created = open_folders(base.get(), folder_names(name));
      if (!created) return std::unexpected(created.error());
      return {};
    }
    const std::size_t slash = name.rfind('/');
    const std::string_view parent_path =
        slash == std::string_view::npos ? "" : name.substr(0, slash);
    // The name's tail, so it ends where the name does, with the reader's terminating NUL.
    const char* const file_name =
        slash == std::string_view::npos ? name.data() : name.data() + slash + 1;
    const auto folder = parent.open(base.get(), parent_path);
    if (!folder) return std::unexpected(folder.error());

    declared_total = saturating_add(declared_total, status.size);
    if (declared_total > kExpansionCeiling) return expands_past_ceiling();

    return unpacker.queue({index, *folder, file_name, status.size}, name);
  };
  for (zip_int64_t position = 0; position < count; ++position) {
    if (auto placed = place_entry(static_cast<zip_uint64_t>(position)); !placed) {
      // The files before this entry are written first: a failure among them comes first.
      if (auto flushed = unpacker.flush(); !flushed) return flushed;
      return placed;
    }
  }
  return unpacker.flush();
}

}  // namespace vexmo
