#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexmo {

// Walks a raw deflate stream block by block, as zlib reads it, without producing its bytes, to
// see the stream as zlib would before ISA-L's inflated bytes count. ISA-L builds its tables from
// a dynamic block header whose code sets zlib refuses as incomplete (and inflates the stream
// as long as no code that is missing is used), so an entry it accepts could be one that zlib,
// and every other unzip, refuses. A stream found doubtful here is left to zlib to judge: doubtful
// means a header zlib refuses, a symbol no code stands for, or data that ends inside the stream.
class BlockHeaders {
 public:
  // The most bytes of a piece that a walk may leave unread: a dynamic block header is at most
  // 3 + 14 + 19 * 3 + 316 * 14 bits, under 600 bytes.
  static constexpr std::size_t kMostLeftBytes = 1024;

  BlockHeaders();

  // Starts the walk of a new stream.
  void restart();

  // Walks the stream's next bytes, [begin, end). Returns how many bytes at the end are left
  // unread (at most kMostLeftBytes), which must come again at the start of the next piece. With
  // `last`, nothing follows the piece, and a stream that ends in it unfinished is doubtful.
  std::size_t walk(const unsigned char* begin, const unsigned char* end, bool last);

  // Whether the walk has passed the end of the final block, and whether it found the stream
  // doubtful; once either holds, further pieces change nothing.
  [[nodiscard]] bool ended() const { return state_ == State::Ended; }
  [[nodiscard]] bool doubtful() const { return state_ == State::Doubtful; }

  // A prefix code's symbols in code order, enough to decode one a bit at a time.
  struct Canonical {
    std::array<std::uint16_t, 16> count{};    // codes of each length
    std::array<std::uint16_t, 320> symbol{};  // symbols in code order
  };

  // A prefix code for skipping symbols, with a table looked up with the stream's next
  // `TableBits` bits. An entry of the literal/length table passes as many symbols as those bits
  // hold whole (literals, or a length with its distance) and tells what comes after them.
  template <int TableBits>
  struct Code : Canonical {
    static constexpr int kTableBits = TableBits;
    enum Kind : std::uint8_t {
      Passed,      // symbols passed whole
      Length,      // symbols passed up to a length's distance, to look up next
      EndOfBlock,  // symbols passed up to the block's end
      Distance,    // a distance passed whole (in the distance table)
      Long,        // a code longer than the table, or none: decoded a bit at a time
    };
    struct alignas(4) Entry {
      std::uint8_t bits = 0;  // the bits to skip: codes and extra bits
      Kind kind = Long;
      // How many of the bits looked up its codes take; extra bits may reach further.
      std::uint8_t looked = 0;
      std::uint8_t unused = 0;  // makes an entry one word to copy
    };
    std::array<Entry, 1U << TableBits> table{};
  };
  using Literals = Code<11>;
  using Distances = Code<10>;

 private:
  enum class State { Header, Stored, Coded, Ended, Doubtful };
  class Bits;
  enum class Step { Done, More, Doubtful };
  Step header(Bits& bits);
  Step coded(Bits& bits);
  bool fast_symbols(Bits& bits);

  State state_ = State::Header;
  bool final_block_ = false;
  std::uint32_t stored_left_ = 0;  // bytes of a stored block still to pass
  unsigned bit_offset_ = 0;        // bits of the first unread byte already read
  // The block's codes: the fixed ones, or those its header gives, built here.
  const Literals* literals_ = nullptr;
  const Distances* distances_ = nullptr;
  Literals dynamic_literals_;
  Distances dynamic_distances_;
};

}  // namespace vexmo
