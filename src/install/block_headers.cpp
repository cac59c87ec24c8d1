#include "install/block_headers.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

namespace vexmo {
namespace {

using Canonical = BlockHeaders::Canonical;
using Literals = BlockHeaders::Literals;
using Distances = BlockHeaders::Distances;

constexpr int kMaxCodeBits = 15;
constexpr unsigned kMostLiterals = 286;  // literal/length symbols a dynamic header may give
constexpr unsigned kMostDistances = 30;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kLiteralBits = Literals::kTableBits;
constexpr unsigned kLiteralMask = (1U << kLiteralBits) - 1;
constexpr unsigned kDistanceMask = (1U << Distances::kTableBits) - 1;
constexpr unsigned kMostLengthExtraBits = 5;
constexpr unsigned kMostDistanceExtraBits = 13;
// A symbol with its distance takes at most 15 + 5 + 15 + 13 bits, so with this many bytes left
// the next one is read without looking where the piece ends.
constexpr std::size_t kFastBytes = 16;

// The table loop looks an entry up before refilling its register to 56 bits or more, so it
// keeps the bits of a whole entry in it after an entry passed whole, and after a length with
// its distance.
constexpr unsigned kRefilledBits = 56;
constexpr unsigned kMostPassedBits = kLiteralBits + kMostDistanceExtraBits;
constexpr unsigned kMostLengthBits =
    kLiteralBits + kMostLengthExtraBits + Distances::kTableBits + kMostDistanceExtraBits;
static_assert(kRefilledBits - kMostPassedBits >= kLiteralBits);
static_assert(kRefilledBits - kMostLengthBits >= kLiteralBits);

unsigned length_extra_bits(unsigned symbol) {
  return symbol >= 265 && symbol < 285 ? (symbol - 261) / 4 : 0;
}
unsigned distance_extra_bits(unsigned symbol) {
  return symbol >= 4 && symbol < kMostDistances ? symbol / 2 - 1 : 0;
}

// How a set of code lengths stands, as zlib's table builder judges it.
enum class Fill { Complete, Incomplete, OverSubscribed };
struct Judged {
  Fill fill;
  int longest;  // the greatest length in use, 0 when none is
};

Judged judge(const Canonical& code) {
  int left = 1;
  int longest = 0;
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    left = left * 2 - code.count[length];
    if (left < 0) return {Fill::OverSubscribed, length};
    if (code.count[length] != 0) longest = length;
  }
  return {left > 0 ? Fill::Incomplete : Fill::Complete, longest};
}

enum class Alphabet { Literal, Distance, CodeLength };

// zlib refuses an incomplete set, except, for literals and distances, one that has a single
// code of one bit (for distances also none at all: the block may hold only literals).
bool zlib_takes(const Canonical& code, Alphabet alphabet) {
  const Judged judged = judge(code);
  if (judged.fill == Fill::Complete) return true;
  if (judged.fill == Fill::OverSubscribed || alphabet == Alphabet::CodeLength) return false;
  return judged.longest == 1 || (judged.longest == 0 && alphabet == Alphabet::Distance);
}

// The first `length` bits of a code, highest first, as the stream holds them: lowest first.
unsigned reversed(unsigned code, int length) {
  code = ((code & 0x5555U) << 1) | ((code >> 1) & 0x5555U);
  code = ((code & 0x3333U) << 2) | ((code >> 2) & 0x3333U);
  code = ((code & 0x0f0fU) << 4) | ((code >> 4) & 0x0f0fU);
  code = ((code & 0x00ffU) << 8) | ((code >> 8) & 0x00ffU);
  return code >> (16 - length);
}

// Fills `code` with the symbols of `lengths[0..count)` in code order.
void order(Canonical& code, const std::uint8_t* lengths, unsigned count) {
  code.count.fill(0);
  for (unsigned symbol = 0; symbol < count; ++symbol) ++code.count[lengths[symbol]];
  code.count[0] = 0;
  std::array<unsigned, kMaxCodeBits + 2> offset{};
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    offset[length + 1] = offset[length] + code.count[length];
  }
  for (unsigned symbol = 0; symbol < count; ++symbol) {
    const unsigned length = lengths[symbol];
    if (length != 0) code.symbol[offset[length]++] = static_cast<std::uint16_t>(symbol);
  }
}

// The code of the first symbol of each length, highest bit first.
std::array<unsigned, kMaxCodeBits + 1> first_codes(const Canonical& code) {
  std::array<unsigned, kMaxCodeBits + 1> first{};
  unsigned value = 0;
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    value = (value + code.count[length - 1]) << 1;
    first[length] = value;
  }
  return first;
}

// The code for code lengths, once zlib takes it: complete, of 7 bits a code at most, so one
// lookup of the next 7 bits finds each symbol.
struct LengthCode {
  static constexpr int kBits = 7;
  std::array<std::uint8_t, 1U << kBits> symbol{};
  std::array<std::uint8_t, 1U << kBits> length{};
};

LengthCode length_code_of(const Canonical& code, const std::uint8_t* lengths) {
  LengthCode table;
  std::array<unsigned, kMaxCodeBits + 1> next = first_codes(code);
  for (unsigned symbol = 0; symbol < 19; ++symbol) {
    const unsigned length = lengths[symbol];
    if (length == 0) continue;
    const unsigned bits = reversed(next[length]++, static_cast<int>(length));
    for (unsigned at = bits; at < table.symbol.size(); at += 1U << length) {
      table.symbol[at] = static_cast<std::uint8_t>(symbol);
      table.length[at] = static_cast<std::uint8_t>(length);
    }
  }
  return table;
}

// A symbol whose code the table holds whole, and its entries: at `bits` and every index
// whose lowest `length` bits are those.
struct Placed {
  unsigned symbol;
  unsigned length;
  unsigned bits;  // the code as the stream holds it, lowest bit first
};

// Fills the table of an ordered code with one symbol an entry, `entry_of(symbol, length)`;
// returns how many symbols it placed in `placed`.
template <int TableBits, typename EntryOf>
unsigned fill_table(BlockHeaders::Code<TableBits>& code, const std::uint8_t* lengths,
                    unsigned count, EntryOf entry_of, Placed* placed) {
  constexpr unsigned kSize = 1U << TableBits;
  std::array<unsigned, kMaxCodeBits + 1> next = first_codes(code);
  code.table.fill({});
  unsigned placed_count = 0;
  for (unsigned symbol = 0; symbol < count; ++symbol) {
    const unsigned length = lengths[symbol];
    if (length == 0) continue;
    const unsigned bits = reversed(next[length]++, static_cast<int>(length));
    if (length > TableBits) continue;
    const auto entry = entry_of(symbol, length);
    for (unsigned at = bits; at < kSize; at += 1U << length) code.table[at] = entry;
    placed[placed_count++] = {symbol, length, bits};
  }
  return placed_count;
}

void fill_distances(Distances& code, const std::uint8_t* lengths, unsigned count) {
  std::array<Placed, kMostDistances + 2> placed;
  fill_table(
      code, lengths, count,
      [](unsigned symbol, unsigned length) -> Distances::Entry {
        const auto bits = static_cast<std::uint8_t>(length);
        if (symbol >= kMostDistances) return {};
        return {static_cast<std::uint8_t>(bits + distance_extra_bits(symbol)), Distances::Distance,
                bits};
      },
      placed.data());
}

// An entry for `bits` passed and then what `next` passes.
Literals::Entry followed_by(unsigned bits, Literals::Entry next) {
  return {static_cast<std::uint8_t>(bits + next.bits), next.kind,
          static_cast<std::uint8_t>(bits + next.looked)};
}

// Then an entry of a length passes its distance too where the bits looked up hold that whole,
// and an entry of a literal passes what the entry for the rest of its bits passes, where they
// hold that whole. Every entry stays true to its bits at each step, so the order is free.
void fill_literals(Literals& code, const std::uint8_t* lengths, unsigned count,
                   const Distances& distances) {
  constexpr unsigned kBits = Literals::kTableBits;
  std::array<Placed, kMostLiterals + 2> placed;
  const unsigned placed_count = fill_table(
      code, lengths, count,
      [](unsigned symbol, unsigned length) -> Literals::Entry {
        const auto bits = static_cast<std::uint8_t>(length);
        if (symbol < kEndOfBlock) return {bits, Literals::Passed, bits};
        if (symbol == kEndOfBlock) return {bits, Literals::EndOfBlock, bits};
        if (symbol >= kMostLiterals) return {};
        return {static_cast<std::uint8_t>(bits + length_extra_bits(symbol)), Literals::Length,
                bits};
      },
      placed.data());
  const std::span<const Placed> codes(placed.data(), placed_count);
  for (const Placed& length : codes) {
    if (length.symbol <= kEndOfBlock || length.symbol >= kMostLiterals) continue;
    const unsigned extra = length_extra_bits(length.symbol);
    const unsigned passed = length.length + extra;
    if (passed >= kBits) continue;
    for (unsigned rest = 0; rest < 1U << (kBits - length.length); ++rest) {
      const Distances::Entry distance = distances.table[(rest >> extra) & kDistanceMask];
      if (distance.kind == Distances::Distance && passed + distance.looked <= kBits) {
        code.table[length.bits | rest << length.length] =
            followed_by(passed, {distance.bits, Literals::Passed, distance.looked});
      }
    }
  }
  for (const Placed& literal : codes) {
    if (literal.symbol >= kEndOfBlock) continue;
    for (unsigned rest = 0; rest < 1U << (kBits - literal.length); ++rest) {
      const Literals::Entry after = code.table[rest];
      if (after.kind <= Literals::EndOfBlock && literal.length + after.looked <= kBits) {
        code.table[literal.bits | rest << literal.length] = followed_by(literal.length, after);
      }
    }
  }
}

struct FixedCodes {
  Literals literals;
  Distances distances;
};

FixedCodes fixed_codes_built() {
  FixedCodes fixed;
  std::array<std::uint8_t, 288> lengths{};
  std::fill_n(lengths.begin(), 144, 8);
  std::fill_n(lengths.begin() + 144, 112, 9);
  std::fill_n(lengths.begin() + 256, 24, 7);
  std::fill_n(lengths.begin() + 280, 8, 8);
  std::array<std::uint8_t, 32> distance_lengths{};
  distance_lengths.fill(5);
  order(fixed.distances, distance_lengths.data(), 32);
  fill_distances(fixed.distances, distance_lengths.data(), 32);
  order(fixed.literals, lengths.data(), 288);
  fill_literals(fixed.literals, lengths.data(), 288, fixed.distances);
  return fixed;
}

const FixedCodes& fixed_codes() {
  static const FixedCodes codes = fixed_codes_built();
  return codes;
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

// One symbol decoded code length by code length over the next bits: kNoSymbol where no code
// stands for them, kNeedMore where the piece ends first.
template <typename Bits>
int decode(const Canonical& code, Bits& bits) {
  const std::uint64_t next = bits.peek();
  int value = 0;
  int first = 0;
  int index = 0;
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    value |= static_cast<int>((next >> (length - 1)) & 1U);
    const int count = code.count[length];
    if (value - first < count) {
      if (!bits.has(static_cast<std::size_t>(length))) return kNeedMore;
      bits.skip(static_cast<std::size_t>(length));
      return code.symbol[index + value - first];
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return bits.has(kMaxCodeBits) ? kNoSymbol : kNeedMore;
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
      literals_ = &fixed_codes().literals;
      distances_ = &fixed_codes().distances;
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
  Canonical length_order;
  order(length_order, length_lengths.data(), 19);
  if (!zlib_takes(length_order, Alphabet::CodeLength)) return Step::Doubtful;
  const LengthCode length_code = length_code_of(length_order, length_lengths.data());

  std::array<std::uint8_t, kMostLiterals + kMostDistances> lengths{};
  const unsigned total = literal_count + distance_count;
  for (unsigned have = 0; have < total;) {
    const auto next = static_cast<unsigned>(bits.peek() & ((1U << LengthCode::kBits) - 1));
    if (!bits.has(length_code.length[next])) return more();
    bits.skip(length_code.length[next]);
    const unsigned symbol = length_code.symbol[next];
    if (symbol < 16) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    static constexpr unsigned kRepeatBits[3] = {2, 3, 7};
    static constexpr unsigned kRepeatBase[3] = {3, 3, 11};
    const unsigned which = symbol - 16;
    if (!bits.has(kRepeatBits[which])) return more();
    const unsigned copies = kRepeatBase[which] + bits.take(kRepeatBits[which]);
    if (symbol == 16 && have == 0) return Step::Doubtful;
    if (have + copies > total) return Step::Doubtful;
    const std::uint8_t length = symbol == 16 ? lengths[have - 1] : 0;
    std::fill_n(lengths.begin() + have, copies, length);
    have += copies;
  }
  if (lengths[kEndOfBlock] == 0) return Step::Doubtful;
  const std::uint8_t* const distance_lengths = lengths.data() + literal_count;
  order(dynamic_literals_, lengths.data(), literal_count);
  order(dynamic_distances_, distance_lengths, distance_count);
  if (!zlib_takes(dynamic_literals_, Alphabet::Literal) ||
      !zlib_takes(dynamic_distances_, Alphabet::Distance)) {
    return Step::Doubtful;
  }
  fill_distances(dynamic_distances_, distance_lengths, distance_count);
  fill_literals(dynamic_literals_, lengths.data(), literal_count, dynamic_distances_);
  literals_ = &dynamic_literals_;
  distances_ = &dynamic_distances_;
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
    const int symbol = decode(*literals_, bits);
    if (symbol == kNeedMore) return more();
    if (symbol < 0 || static_cast<unsigned>(symbol) >= kMostLiterals) return Step::Doubtful;
    const auto literal = static_cast<unsigned>(symbol);
    if (literal == kEndOfBlock) return Step::Done;
    if (literal < kEndOfBlock) continue;
    const unsigned length_extra = length_extra_bits(literal);
    if (!bits.has(length_extra)) return more();
    bits.skip(length_extra);
    const int distance = decode(*distances_, bits);
    if (distance == kNeedMore) return more();
    if (distance < 0 || static_cast<unsigned>(distance) >= kMostDistances) return Step::Doubtful;
    const unsigned distance_extra = distance_extra_bits(static_cast<unsigned>(distance));
    if (!bits.has(distance_extra)) return more();
    bits.skip(distance_extra);
  }
}

// Passes symbols through the tables while the piece has room, with the bits in a register;
// true at the block's end. Stops before a symbol that needs the bit-at-a-time path (a long
// code, an invalid one, or the piece's end near).
bool BlockHeaders::fast_symbols(Bits& bits) {
  const Literals& literals = *literals_;
  const Distances& distances = *distances_;
  const unsigned char* const data = bits.data();
  const unsigned char* const stop = data + bits.size() - kFastBytes;
  const unsigned char* next = data + (bits.position() >> 3);
  const unsigned skipped = bits.position() & 7;
  std::uint64_t buffer = 0;
  unsigned held = 0;
  bool ended = false;
  // Fills the register to kRefilledBits or more from the next whole bytes.
  const auto refill = [&] {
    std::uint64_t word = 0;
    std::memcpy(&word, next, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    buffer |= word << held;
    next += (63 - held) >> 3;
    held |= kRefilledBits;
  };
  const auto pass = [&](unsigned count) {
    buffer >>= count;
    held -= count;
  };
  refill();
  pass(skipped);
  while (next <= stop) {
    // The register holds a whole entry's bits before the refill, so the lookup need not wait
    // for it.
    Literals::Entry entry = literals.table[buffer & kLiteralMask];
    refill();
    if (entry.kind == Literals::Passed) {
      pass(entry.bits);
      entry = literals.table[buffer & kLiteralMask];
      // Anything else is looked up again after a refill, as is an entry that would leave the
      // register too few bits for the next lookup.
      if (entry.kind == Literals::Passed && entry.bits + kLiteralBits <= held) {
        pass(entry.bits);
      }
      continue;
    }
    if (entry.kind == Literals::Length) {
      const Distances::Entry distance = distances.table[(buffer >> entry.bits) & kDistanceMask];
      if (distance.kind != Distances::Distance) break;
      pass(entry.bits + distance.bits);
      continue;
    }
    if (entry.kind == Literals::EndOfBlock) {
      pass(entry.bits);
      ended = true;
    }
    break;
  }
  bits.seek(static_cast<std::size_t>(next - data) * 8 - held);
  return ended;
}

}  // namespace vexmo
