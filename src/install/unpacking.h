#pragma once

#include <cstddef>
#include <cstdint>

namespace vexmo {

// What inflates deflated entries: zlib through libzip, or ISA-L on the raw bytes libzip reads.
enum class Inflater { Zlib, Isal };

// Whether this build holds ISA-L.
[[nodiscard]] bool isal_built_in();

// How extraction writes file entries once their names, folders and declared sizes have passed.
struct Unpacking {
  unsigned workers = 1;  // threads writing files, the calling one included
  Inflater inflater = Inflater::Zlib;
  // A batch of files smaller than either of these is written on the calling thread alone:
  // starting threads and opening the archive again costs more than it saves.
  std::uint64_t parallel_from_bytes = 4 * 1024 * 1024;
  std::size_t parallel_from_files = 8;
};

// The machine's: one worker per online core, at most four, and ISA-L where it is built in.
[[nodiscard]] Unpacking default_unpacking();

}  // namespace vexmo
