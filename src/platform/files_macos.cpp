#include <copyfile.h>
#include <fcntl.h>
#include <sys/clonefile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/descriptor.h"
#include "platform/files.h"
#include "text.h"

namespace vexmo {
namespace {

std::expected<void, std::string> failure(int error_number) {
  return std::unexpected(system_error_text(error_number));
}

}  // namespace

std::expected<void, std::string> copy_whole_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  const Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return failure(errno);
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return failure(errno);
  if (!S_ISREG(status.st_mode)) return failure(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);

  // A clone needs a free name; an existing file, another volume or a volume without clones
  // falls back to copying into the destination.
  if (::fclonefileat(in.get(), AT_FDCWD, to.c_str(), 0) == 0) return {};

  const mode_t mode = status.st_mode & 0777;
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return failure(errno);
  if (::fcopyfile(in.get(), out.get(), nullptr, COPYFILE_ALL) != 0) return failure(errno);
  if (::fchmod(out.get(), mode) != 0) return failure(errno);
  if (out.close() != 0) return failure(errno);
  return {};
}

}  // namespace vexmo
