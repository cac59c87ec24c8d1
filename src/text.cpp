#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>

namespace vexmo {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed; for an ill-formed sequence, its maximal subpart
  bool valid;
};

// Decodes one UTF-8 sequence at the start of `s` (which is not empty), by the table of
// well-formed byte sequences in the Unicode standard.
Decoded decode_one(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return {0, i, false};
    const unsigned char b = byte(i);
    if (b < low || b > high) return {0, i, false};
    low = 0x80, high = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, length, true};
}

// Length of the sequence that ends at `end` in `s`, if the bytes before `end` end with a
// well-formed sequence; 0 otherwise.
std::size_t last_sequence_length(std::string_view s, std::size_t end) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const Decoded d = decode_one(s.substr(end - length));
    if (d.valid && d.length == length) return length;
  }
  return 0;
}

}  // namespace

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_whitespace(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    const Decoded d = decode_one(utf8.substr(begin));
    if (!d.valid || !is_whitespace(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    const std::size_t length = last_sequence_length(utf8, end);
    if (length == 0 || end - length < begin) break;
    if (!is_whitespace(decode_one(utf8.substr(end - length)).code_point)) break;
    end -= length;
  }
  return utf8.substr(begin, end - begin);
}

std::optional<std::size_t> find_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_one(bytes.substr(i));
    if (!d.valid) return i;
    i += d.length;
  }
  return std::nullopt;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_one(bytes.substr(i));
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.length;
  }
  return out;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                       std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  auto text = read_text(fd, limit);
  ::close(fd);
  return text;
}

std::expected<std::string, std::string> read_text(int fd, std::size_t limit) {
  const auto too_large = [&] {
    return std::unexpected("file is larger than " + std::to_string(limit) + " bytes");
  };
  constexpr std::size_t kFirstRead = 65536;
  std::string content;
  // A regular file that is already too large is refused without reading it; one that is not is
  // read into room made for it at once.
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    if (static_cast<std::uintmax_t>(status.st_size) > limit) return too_large();
    content.reserve(static_cast<std::size_t>(status.st_size) + 1);
  }
  // Each read asks for as much as has been read so far, straight into the text, up to the limit
  // and then for one byte more: a source that never ends costs about the limit in memory.
  for (;;) {
    const std::size_t room = limit - content.size();
    const std::size_t want =
        std::max<std::size_t>(std::min(std::max(kFirstRead, content.size()), room), 1);
    const std::size_t at = content.size();
    content.resize(at + want);
    ssize_t got = 0;
    do {
      got = ::read(fd, content.data() + at, want);
    } while (got < 0 && errno == EINTR);
    const int error = errno;
    content.resize(at + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) return std::unexpected(system_error_text(error));
    if (got == 0) break;
    if (content.size() > limit) return too_large();
  }
  if (const auto bad = find_invalid_utf8(content)) {
    return std::unexpected("invalid UTF-8 at byte " + std::to_string(*bad));
  }
  return content;
}

std::string system_error_text(int error_number) {
  return std::strerror(error_number);
}

std::string exception_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vexmo
