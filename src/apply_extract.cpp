#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "apply.h"
#include "platform/descriptor.h"
#include "text.h"

namespace vexmo {
namespace {

// Entry content goes to disk through one buffer of this size. At 8 KiB the benchmark payload
// (210 MB unpacked) took 27,000 write calls, at 64 KiB 4,400; and below 32 KiB zlib also copies
// every byte it inflates into its own window.
constexpr std::size_t kCopyBufferBytes = 65'536;
// The archive is read through a stdio buffer of this size. The reader seeks before each 8 KiB it
// reads: for the benchmark payload that took 38,000 system calls through stdio's own 4 KiB
// buffer, 17,000 through this one.
constexpr std::size_t kReadBufferBytes = 65'536;
constexpr mode_t kCreatedFolderMode = 0777;  // reduced by the umask
constexpr mode_t kCreatedFileMode = 0666;    // reduced by the umask

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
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

std::string reader_error_text(int zip_error_code) {
  zip_error_t error;
  zip_error_init_with_code(&error, zip_error_code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Opens the archive on the payload's descriptor, so that it reads the file just opened, through
// a stdio stream that reads into `buffer`.
std::expected<Archive, InstallError> open_archive(Descriptor payload, std::vector<char>& buffer) {
  std::unique_ptr<std::FILE, StreamCloser> stream(::fdopen(payload.get(), "rb"));
  if (!stream) return system_failure(errno);
  (void)payload.release();  // the stream owns it now
  // Should this fail, stdio reads through its own buffer, only more often.
  (void)std::setvbuf(stream.get(), buffer.data(), _IOFBF, buffer.size());
  zip_error_t error;
  zip_error_init(&error);
  Archive archive;
  if (zip_source_t* source = zip_source_filep_create(stream.get(), 0, -1, &error)) {
    (void)stream.release();  // the source owns it now
    archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) zip_source_free(source);
  }
  const int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (!archive) return failure(reader_error_text(code));
  return archive;
}

enum class NameVerdict { Safe, Unsafe, Traversal };

// The two path rules: a name must stay below the folder it is unpacked into at every step of
// its walk, and then may not go up at all.
NameVerdict judge_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) {
    return NameVerdict::Unsafe;
  }
  std::int64_t depth = 0;
  bool goes_up = false;
  for (std::size_t begin = 0; begin <= name.size();) {
    std::size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(begin, end - begin);
    begin = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (--depth < 0) return NameVerdict::Unsafe;
      goes_up = true;
    } else {
      ++depth;
    }
  }
  return goes_up ? NameVerdict::Traversal : NameVerdict::Safe;
}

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

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The folder of the last file written, kept open for the next file entry with the same parent
// path: an archive lists a folder's files together, and opening the folders again step by step
// took about ten system calls per file. Nothing removes a folder while extracting, so the
// descriptor still names the folder that the path was opened to.
class ParentFolder {
 public:
  std::expected<int, InstallError> open(int base, std::string_view path) {
    if (folder_.get() < 0 || path != path_) {
      auto opened = open_folders(base, folder_names(path));
      if (!opened) return std::unexpected(opened.error());
      folder_ = std::move(*opened);
      path_ = path;
    }
    return folder_.get();
  }

 private:
  std::string path_;
  Descriptor folder_;
};

// Copies at most kExpansionCeiling bytes of the entry. Reading on to the end of the entry's data
// is what makes the reader check its CRC-32.
std::expected<void, InstallError> copy_entry(zip_file_t* entry, int out,
                                             std::vector<char>& buffer) {
  std::uint64_t copied = 0;
  while (copied < kExpansionCeiling) {
    const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), kExpansionCeiling - copied);
    const zip_int64_t got = zip_fread(entry, buffer.data(), wanted);
    if (got < 0) return failure(zip_file_strerror(entry));
    if (got == 0) break;
    if (!write_all(out, buffer.data(), static_cast<std::size_t>(got))) {
      return system_failure(errno);
    }
    copied += static_cast<std::uint64_t>(got);
  }
  return {};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::expected<void, InstallError> extract_payload(const Settings& settings) {
  Descriptor payload(::open(payload_path(settings).c_str(), O_RDONLY | O_CLOEXEC));
  if (payload.get() < 0) return system_failure(errno);
  std::vector<char> read_buffer(kReadBufferBytes);  // outlives the archive, which reads through it
  auto archive = open_archive(std::move(payload), read_buffer);
  if (!archive) return std::unexpected(archive.error());

  const std::filesystem::path unpacked = unpacked_dir(settings);
  std::error_code create_error;
  std::filesystem::create_directories(unpacked, create_error);
  if (create_error) return system_failure(create_error.value());
  const Descriptor base(::open(unpacked.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (base.get() < 0) return system_failure(errno);

  std::vector<char> copy_buffer(kCopyBufferBytes);
  ParentFolder parent;
  std::uint64_t declared_total = 0;
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t position = 0; position < count; ++position) {
    const auto index = static_cast<zip_uint64_t>(position);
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
    const Entry entry(zip_fopen_index(archive->get(), index, 0));
    if (!entry) return failure(zip_strerror(archive->get()));

    // A view of the reader's own copy, which lives as long as the archive is open.
    const std::string_view name = status.name;
    switch (judge_name(name)) {
      case NameVerdict::Unsafe:
        return failure("entry " + std::string(name) + " has an unsafe path");
      case NameVerdict::Traversal:
        return failure("path traversal in " + std::string(name));
      case NameVerdict::Safe:
        break;
    }

    const bool is_folder = name.ends_with('/') || name.ends_with('\\');
    if (is_folder) {
      auto created = open_folders(base.get(), folder_names(name));
      if (!created) return std::unexpected(created.error());
      continue;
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
    if (declared_total > kExpansionCeiling) {
      return failure("archive expands past the " + std::to_string(kExpansionCeiling) +
                     " byte ceiling");
    }

    Descriptor out(::openat(*folder, file_name,
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            kCreatedFileMode));
    if (out.get() < 0) return system_failure(errno);
    if (auto copied = copy_entry(entry.get(), out.get(), copy_buffer); !copied) return copied;
    if (out.close() != 0) return system_failure(errno);
  }
  return {};
}

}  // namespace vexmo
