#include "install/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "install/block_headers.h"

#ifdef VEXMO_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace vexmo {
namespace {

// libzip's description of a fault of its own kind, as zip_file_strerror gives it.
std::string libzip_text(int zip_error_code, int system_or_zlib_error = 0) {
  zip_error_t error;
  zip_error_init(&error);
  zip_error_set(&error, zip_error_code, system_or_zlib_error);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

bool isal_built_in() {
#ifdef VEXMO_HAVE_ISAL
  return true;
#else
  return false;
#endif
}

#ifdef VEXMO_HAVE_ISAL
// Raw deflated bytes are read from the archive in pieces of this size.
constexpr std::size_t kInputBytes = 65'536;

struct EntryReader::Isal {
  inflate_state state{};
  // The bytes the walk left unread come again just before each new piece.
  std::vector<unsigned char> input =
      std::vector<unsigned char>(BlockHeaders::kMostLeftBytes + kInputBytes);
  BlockHeaders walk;
  std::size_t walk_left = 0;      // bytes the walk left unread, which end
  std::size_t walk_left_end = 0;  // here in the piece

  std::uint32_t crc = 0;
  std::uint32_t expected_crc = 0;
  bool input_ended = false;
  bool finished = false;
  bool failed = false;
};
#else
struct EntryReader::Isal {};
#endif

EntryReader::EntryReader() = default;
EntryReader::~EntryReader() {
  close();
}

void EntryReader::close() {
  if (file_ != nullptr) zip_fclose(file_);
  file_ = nullptr;
}

zip_int64_t EntryReader::fail(std::string description) {
  error_ = std::move(description);
  return -1;
}

bool EntryReader::open(zip_t* archive, zip_uint64_t index, Inflater inflater) {
  close();
  error_.clear();
  zip_stat_t status;
  zip_stat_init(&status);
  if (zip_stat_index(archive, index, 0, &status) != 0) {
    error_ = zip_strerror(archive);
    return false;
  }
  // libzip hands out an entry without compressed bytes as empty, unchecked; so does this.
  inflating_ = isal_built_in() && inflater == Inflater::Isal &&
               status.comp_method == ZIP_CM_DEFLATE && status.comp_size > 0;
  file_ = zip_fopen_index(archive, index, inflating_ ? ZIP_FL_COMPRESSED : 0);
  if (file_ == nullptr) {
    error_ = zip_strerror(archive);
    return false;
  }
#ifdef VEXMO_HAVE_ISAL
  if (inflating_) {
    if (!isal_) isal_ = std::make_unique<Isal>();
    Isal& isal = *isal_;
    isal_inflate_init(&isal.state);
    isal.crc = 0;
    isal.expected_crc = status.crc;
    isal.input_ended = isal.finished = isal.failed = false;
    isal.walk.restart();
    isal.walk_left = isal.walk_left_end = 0;
  }
#endif
  return true;
}

zip_int64_t EntryReader::read(char* into, std::uint64_t size) {
  if (!inflating_) {
    const zip_int64_t got = zip_fread(file_, into, size);
    if (got < 0) error_ = zip_file_strerror(file_);
    return got;
  }
  return inflate(into, size);
}

#ifdef VEXMO_HAVE_ISAL
// As libzip's reader does: bytes inflated before a fault are handed out first and the fault on
// the next call; bytes after the stream's end are not looked at. Nor is the declared size: libzip
// compares a deflated entry's size with what it inflated itself, so a false one passes there.
// Each piece is walked before ISA-L inflates it, and a stream the walk finds doubtful (one zlib
// may refuse where ISA-L does not, or compressed data that ends inside the stream) fails here,
// for zlib to judge.
zip_int64_t EntryReader::inflate(char* into, std::uint64_t size) {
  Isal& isal = *isal_;
  inflate_state& state = isal.state;
  const auto doubtful = [&] {
    isal.failed = true;
    error_ = libzip_text(ZIP_ER_ZLIB, Z_DATA_ERROR);
  };
  std::uint64_t done = 0;
  while (done < size && !isal.finished && !isal.failed) {
    if (state.avail_in == 0 && !isal.input_ended) {
      unsigned char* const piece = isal.input.data() + BlockHeaders::kMostLeftBytes;
      std::memmove(piece - isal.walk_left, piece + isal.walk_left_end - isal.walk_left,
                   isal.walk_left);
      const zip_int64_t got = zip_fread(file_, piece, kInputBytes);
      if (got < 0) {
        isal.failed = true;
        error_ = zip_file_strerror(file_);
        break;
      }
      isal.input_ended = got == 0;
      const std::size_t left =
          isal.walk.walk(piece - isal.walk_left, piece + got, isal.input_ended);
      if (isal.walk.doubtful()) {
        doubtful();
        break;
      }
      isal.walk_left = left;
      isal.walk_left_end = static_cast<std::size_t>(got);
      state.next_in = piece;
      state.avail_in = static_cast<std::uint32_t>(got);
    }
    auto* const out = reinterpret_cast<unsigned char*>(into + done);
    state.next_out = out;
    state.avail_out = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(size - done, std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t input_before = state.avail_in;
    const int status = isal_inflate(&state);
    const auto produced = static_cast<std::uint64_t>(state.next_out - out);
    isal.crc = crc32_gzip_refl(isal.crc, out, produced);
    done += produced;
    if (status < 0 || (produced == 0 && state.avail_in == input_before && input_before > 0)) {
      isal.failed = true;
      error_ = libzip_text(ZIP_ER_ZLIB, Z_DATA_ERROR);
    } else if (state.block_state == ISAL_BLOCK_FINISH) {
      isal.finished = true;
    } else if (isal.input_ended && produced == 0) {
      isal.finished = true;  // the compressed data ended inside the stream
    }
  }
  if (done > 0) return static_cast<zip_int64_t>(done);
  if (isal.failed) return -1;
  if (!isal.walk.ended()) {
    // ISA-L found the stream's end; so must the walk, in what it was given.
    unsigned char* const piece = isal.input.data() + BlockHeaders::kMostLeftBytes;
    isal.walk.walk(piece + isal.walk_left_end - isal.walk_left, piece + isal.walk_left_end, true);
    isal.walk_left = 0;
    if (!isal.walk.ended()) {
      doubtful();
      return -1;
    }
  }
  if (isal.crc != isal.expected_crc) return fail(libzip_text(ZIP_ER_CRC));
  return 0;
}
#else
zip_int64_t EntryReader::inflate(char*, std::uint64_t) {
  return fail(libzip_text(ZIP_ER_INTERNAL));
}
#endif

}  // namespace vexmo
