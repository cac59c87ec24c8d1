#include "install/block_headers.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vexmo {
namespace {

using Code = BlockHeaders::Code;

constexpr int kMaxCodeBits = 15;
constexpr unsigned kMostLiterals = 286;  // literal/length symbols a dynamic header may give
constexpr unsigned kMostDistances = 30;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kRootMask = (1U << Code::kRootBits) - 1;
// A symbol with its distance takes at most 15 + 5 + 15 + 13 bits, so with this many bytes left
// the next one is read without looking where the piece ends.
constexpr std::size_t kFastBytes = 16;

enum class Alphabet { Literals, Distances, CodeLengths };

Code::Kind kind_of(Alphabet alphabet, unsigned symbol) {
  switch (alphabet) {
    case Alphabet::Literals:
      if (symbol < kEndOfBlock) return Code::Literal;
      if (symbol == kEndOfBlock) return Code::EndOfBlock;
      return symbol < kMostLiterals ? Code::Length : Code::Invalid;
    case Alphabet::Distances:
      return symbol < kMostDistances ? Code::Literal : Code::Invalid;
    case Alphabet::CodeLengths:
      return Code::Literal;
  }
  return Code::Invalid;
}

unsigned extra_bits(Alphabet alphabet, unsigned symbol) {
  if (alphabet == Alphabet::Literals && symbol >= 265 && symbol < 285) return (symbol - 261) / 4;
  if (alphabet == Alphabet::Distances && symbol >= 4 && symbol < kMostDistances) {
    return symbol / 2 - 1;
  }
  return 0;
}

// How a set of code lengths stands, as zlib's table builder judges it.
enum class Fill { Complete, Incomplete, OverSubscribed };
struct Judged {
  Fill fill;
  int longest;  // the greatest length in use, 0 when none is
};

Judged judge(const Code& code) {
  int left = 1;
  int longest = 0;
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    left = left * 2 - code.count[length];
    if (left < 0) return {Fill::OverSubscribed, length};
    if (code.count[length] != 0) longest = length;
  }
  return {left > 0 ? Fill::Incomplete : Fill::Complete, longest};
}

// zlib refuses an incomplete set, except, for literals and distances, one that has a single
// code of one bit (for distances also none at all: the block may hold only literals).
bool zlib_takes(const Code& code, Alphabet alphabet) {
  const Judged judged = judge(code);
  if (judged.fill == Fill::Complete) return true;
  if (judged.fill == Fill::OverSubscribed || alphabet == Alphabet::CodeLengths) return false;
  return judged.longest == 1 || (judged.longest == 0 && alphabet == Alphabet::Distances);
}

unsigned reversed(unsigned code, int length) {
  unsigned result = 0;
  for (int i = 0; i < length; ++i, code >>= 1) result = (result << 1) | (code & 1U);
  return result;
}

// Fills `code` from the code lengths of `lengths[0..count)`.
void build(Code& code, const std::uint8_t* lengths, unsigned count, Alphabet alphabet) {
  code.count.fill(0);
  for (unsigned symbol = 0; symbol < count; ++symbol) ++code.count[lengths[symbol]];
  code.count[0] = 0;
  std::array<unsigned, kMaxCodeBits + 2> offset{};
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    offset[length + 1] = offset[length] + code.count[length];
  }
  std::array<unsigned, kMaxCodeBits + 1> next{};
  unsigned value = 0;
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    value = (value + code.count[length - 1]) << 1;
    next[length] = value;
  }
  code.table.fill({});
  for (unsigned symbol = 0; symbol < count; ++symbol) {
    const int length = lengths[symbol];
    if (length == 0) continue;
    code.symbol[offset[length]++] = static_cast<std::uint16_t>(symbol);
    const unsigned bits = reversed(next[length]++, length);
    if (length > Code::kRootBits) continue;
    const Code::Entry entry{static_cast<std::uint8_t>(length + extra_bits(alphabet, symbol)),
                            kind_of(alphabet, symbol)};
    for (unsigned at = bits; at <= kRootMask; at += 1U << length) code.table[at] = entry;
  }
  // A literal whose bits leave room for the whole code of the next literal passes both at once.
  // The next one's entry is at a lower index, not yet changed when going down.
  if (alphabet != Alphabet::Literals) return;
  for (unsigned at = kRootMask + 1; at-- > 0;) {
    const Code::Entry first = code.table[at];
    if (first.kind != Code::Literal) continue;
    const Code::Entry second = code.table[at >> first.bits];
    if (second.kind == Code::Literal && first.bits + second.bits <= Code::kRootBits) {
      code.table[at].bits = static_cast<std::uint8_t>(first.bits + second.bits);
    }
  }
}

Code fixed_code(Alphabet alphabet) {
  std::array<std::uint8_t, 288> lengths{};
  unsigned count = 0;
  if (alphabet == Alphabet::Literals) {
    count = 288;
    std::fill_n(lengths.begin(), 144, 8);
    std::fill_n(lengths.begin() + 144, 112, 9);
    std::fill_n(lengths.begin() + 256, 24, 7);
    std::fill_n(lengths.begin() + 280, 8, 8);
  } else {
    count = 32;
    std::fill_n(lengths.begin(), 32, 5);
  }
  Code code;
  build(code, lengths.data(), count, alphabet);
  return code;
}

const Code& fixed_literals() {
  static const Code code = fixed_code(Alphabet::Literals);
  return code;
}
const Code& fixed_distances() {
  static const Code code = fixed_code(Alphabet::Distances);
  return code;
}

}  // namespace

// The stream's bits, least significant first, from a bit offset into a piece.
class BlockHeaders::Bits {
 public:
  Bits(const unsigned char* begin, const unsigned char* end, unsigned offset)
      : data_(begin), size_(static_cast<std::size_t>(end - begin)), position_(offset) {}

  [[nodiscard]] bool has(std::size_t bits) const { return position_ + bits <= size_ * 8; }
  [[nodiscard]] bool roomy() const { return (position_ >> 3) + kFastBytes <= size_; }
  // The next 57 bits or more, zero past the end.
  [[nodiscard]] std::uint64_t peek() const {
    const std::size_t at = position_ >> 3;
    std::uint64_t word = 0;
    if (at + 8 <= size_) {
      std::memcpy(&word, data_ + at, 8);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    } else {
      for (std::size_t i = size_; i > at; --i) word = (word << 8) | data_[i - 1];
    }
    return word >> (position_ & 7);
  }
  void skip(std::size_t bits) { position_ += bits; }
  std::uint32_t take(unsigned bits) {
    const auto value = static_cast<std::uint32_t>(peek() & ((1ULL << bits) - 1));
    position_ += bits;
    return value;
  }
  void to_byte() { position_ = (position_ + 7) & ~std::size_t{7}; }
  [[nodiscard]] std::size_t position() const { return position_; }
  void seek(std::size_t position) { position_ = position; }
  [[nodiscard]] const unsigned char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t bytes_left() const {
    return position_ >= size_ * 8 ? 0 : size_ - (position_ >> 3);
  }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t position_;
};

namespace {

constexpr int kNeedMore = -2;
constexpr int kNoSymbol = -1;

// One symbol decoded a bit at a time: kNoSymbol where no code stands for the bits, kNeedMore
// where the piece ends first.
template <typename Bits>
int decode(const Code& code, Bits& bits) {
  int value = 0;
  int first = 0;
  int index = 0;
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    if (!bits.has(1)) return kNeedMore;
    value |= static_cast<int>(bits.take(1));
    const int count = code.count[length];
    if (value - first < count) return code.symbol[index + value - first];
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return kNoSymbol;
}

}  // namespace

BlockHeaders::BlockHeaders() = default;

void BlockHeaders::restart() {
  state_ = State::Header;
  final_block_ = false;
  stored_left_ = 0;
  bit_offset_ = 0;
}

std::size_t BlockHeaders::walk(const unsigned char* begin, const unsigned char* end, bool last) {
  Bits bits(begin, end, bit_offset_);
  for (;;) {
    Step step = Step::Done;
    const State was = state_;
    switch (state_) {
      case State::Ended:
      case State::Doubtful:
        return 0;
      case State::Header:
        step = header(bits);
        break;
      case State::Stored: {
        const std::size_t passed = std::min<std::size_t>(stored_left_, bits.bytes_left());
        bits.skip(passed * 8);
        stored_left_ -= static_cast<std::uint32_t>(passed);
        if (stored_left_ > 0) step = Step::More;
        break;
      }
      case State::Coded:
        step = coded(bits);
        break;
    }
    if (step == Step::More && !last) break;
    if (step != Step::Done) {
      state_ = State::Doubtful;
      return 0;
    }
    if (was != State::Header) state_ = final_block_ ? State::Ended : State::Header;
  }
  const std::size_t left = bits.bytes_left();
  bit_offset_ = static_cast<unsigned>(bits.position() & 7);
  if (left > kMostLeftBytes) {
    state_ = State::Doubtful;
    return 0;
  }
  return left;
}

// Reads a block header; on Done the state is the block's own.
BlockHeaders::Step BlockHeaders::header(Bits& bits) {
  const std::size_t start = bits.position();
  const auto more = [&] {
    bits.seek(start);
    return Step::More;
  };
  if (!bits.has(3)) return more();
  final_block_ = bits.take(1) != 0;
  switch (bits.take(2)) {
    case 0: {
      bits.to_byte();
      if (!bits.has(32)) return more();
      const std::uint32_t length = bits.take(16);
      if ((length ^ bits.take(16)) != 0xffff) return Step::Doubtful;
      stored_left_ = length;
      state_ = State::Stored;
      return Step::Done;
    }
    case 1:
      literals_ = fixed_literals();
      distances_ = fixed_distances();
      state_ = State::Coded;
      return Step::Done;
    case 2:
      break;
    default:
      return Step::Doubtful;
  }

  if (!bits.has(14)) return more();
  const unsigned literal_count = bits.take(5) + 257;
  const unsigned distance_count = bits.take(5) + 1;
  const unsigned length_code_count = bits.take(4) + 4;
  if (literal_count > kMostLiterals || distance_count > kMostDistances) return Step::Doubtful;
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 19> length_lengths{};
  if (!bits.has(3 * length_code_count)) return more();
  for (unsigned i = 0; i < length_code_count; ++i) {
    length_lengths[kOrder[i]] = static_cast<std::uint8_t>(bits.take(3));
  }
  Code length_code;
  build(length_code, length_lengths.data(), 19, Alphabet::CodeLengths);
  if (!zlib_takes(length_code, Alphabet::CodeLengths)) return Step::Doubtful;

  std::array<std::uint8_t, kMostLiterals + kMostDistances> lengths{};
  const unsigned total = literal_count + distance_count;
  for (unsigned have = 0; have < total;) {
    const int symbol = decode(length_code, bits);
    if (symbol == kNeedMore) return more();
    if (symbol < 0) return Step::Doubtful;
    if (symbol < 16) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    static constexpr unsigned kRepeatBits[3] = {2, 3, 7};
    static constexpr unsigned kRepeatBase[3] = {3, 3, 11};
    const unsigned which = static_cast<unsigned>(symbol) - 16;
    if (!bits.has(kRepeatBits[which])) return more();
    const unsigned copies = kRepeatBase[which] + bits.take(kRepeatBits[which]);
    if (symbol == 16 && have == 0) return Step::Doubtful;
    if (have + copies > total) return Step::Doubtful;
    const std::uint8_t length = symbol == 16 ? lengths[have - 1] : 0;
    std::fill_n(lengths.begin() + have, copies, length);
    have += copies;
  }
  if (lengths[kEndOfBlock] == 0) return Step::Doubtful;
  build(literals_, lengths.data(), literal_count, Alphabet::Literals);
  build(distances_, lengths.data() + literal_count, distance_count, Alphabet::Distances);
  if (!zlib_takes(literals_, Alphabet::Literals) ||
      !zlib_takes(distances_, Alphabet::Distances)) {
    return Step::Doubtful;
  }
  state_ = State::Coded;
  return Step::Done;
}

// Passes the symbols of a coded block up to its end.
BlockHeaders::Step BlockHeaders::coded(Bits& bits) {
  for (;;) {
    if (bits.roomy() && fast_symbols(bits)) return Step::Done;
    // Near the piece's end, or a code longer than the tables reach: a bit at a time.
    const std::size_t start = bits.position();
    const auto more = [&] {
      bits.seek(start);
      return Step::More;
    };
    const int symbol = decode(literals_, bits);
    if (symbol == kNeedMore) return more();
    if (symbol < 0) return Step::Doubtful;
    const auto literal = static_cast<unsigned>(symbol);
    const Code::Kind kind = kind_of(Alphabet::Literals, literal);
    if (kind == Code::Invalid) return Step::Doubtful;
    if (kind == Code::EndOfBlock) return Step::Done;
    if (kind == Code::Literal) continue;
    const unsigned length_extra = extra_bits(Alphabet::Literals, literal);
    if (!bits.has(length_extra)) return more();
    bits.skip(length_extra);
    const int distance = decode(distances_, bits);
    if (distance == kNeedMore) return more();
    if (distance < 0 || kind_of(Alphabet::Distances, static_cast<unsigned>(distance)) ==
                            Code::Invalid) {
      return Step::Doubtful;
    }
    const unsigned distance_extra =
        extra_bits(Alphabet::Distances, static_cast<unsigned>(distance));
    if (!bits.has(distance_extra)) return more();
    bits.skip(distance_extra);
  }
}

// Passes symbols through the tables while the piece has room, with the bits in a register;
// true at the block's end. Stops before a symbol that needs the bit-at-a-time path (a long
// code, an invalid one, or the piece's end near).
bool BlockHeaders::fast_symbols(Bits& bits) {
  const unsigned char* const data = bits.data();
  const unsigned char* const stop = data + bits.size() - kFastBytes;
  const unsigned char* next = data + (bits.position() >> 3);
  const unsigned skipped = bits.position() & 7;
  std::uint64_t buffer = 0;
  unsigned held = 0;
  bool ended = false;
  // Fills the register to 56 bits or more from the next whole bytes.
  const auto refill = [&] {
    std::uint64_t word = 0;
    std::memcpy(&word, next, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    buffer |= word << held;
    next += (63 - held) >> 3;
    held |= 56;
  };
  refill();
  buffer >>= skipped;
  held -= skipped;
  // Without a branch on whether a symbol is a literal or a length, which no predictor guesses:
  // a distance is looked up after every symbol and its bits count only after a length.
  while (next <= stop) {
    refill();
    const Code::Entry entry = literals_.table[buffer & kRootMask];
    if (entry.kind > Code::Length) {
      if (entry.kind == Code::EndOfBlock) {
        buffer >>= entry.bits;
        held -= entry.bits;
        ended = true;
      }
      break;
    }
    const std::uint64_t after = buffer >> entry.bits;
    const Code::Entry distance = distances_.table[after & kRootMask];
    const bool length = entry.kind == Code::Length;
    if (length && distance.kind != Code::Literal) break;
    const unsigned distance_bits = length ? distance.bits : 0;
    buffer = after >> distance_bits;
    held -= entry.bits + distance_bits;
  }
  bits.seek(static_cast<std::size_t>(next - data) * 8 - held);
  return ended;
}

}  // namespace vexmo
