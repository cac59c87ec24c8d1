// The block walk ends a stream exactly where zlib ends it and finds doubtful every stream zlib
// refuses or finds cut short, whatever pieces it comes in.
#include "install/block_headers.h"

#include <gtest/gtest.h>

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/deflate_writer.h"

namespace vexmo {
namespace {

// The walk leaves how far back a distance reaches to the inflater; zlib, given a whole window
// of history first, judges only what the walk judges.
bool zlib_ends(const std::string& stream) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  const std::vector<unsigned char> history(32'768);
  inflateSetDictionary(&z, history.data(), static_cast<uInt>(history.size()));
  z.next_in = reinterpret_cast<const Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::array<unsigned char, 65'536> out;
  int status = Z_OK;
  do {
    z.next_out = out.data();
    z.avail_out = out.size();
    status = inflate(&z, Z_NO_FLUSH);
  } while (status == Z_OK && z.avail_out == 0);
  inflateEnd(&z);
  return status == Z_STREAM_END;
}

enum class Pieces { Bytes, Small, Large };

// Walks `stream` as the entry reader does: in pieces, the bytes left unread coming again.
bool walk_ends(const std::string& stream, Pieces pieces, std::mt19937& random) {
  constexpr std::size_t kMostPiece = 65'536;
  std::vector<unsigned char> input(BlockHeaders::kMostLeftBytes + kMostPiece);
  unsigned char* const piece = input.data() + BlockHeaders::kMostLeftBytes;
  BlockHeaders walk;
  walk.restart();
  std::size_t at = 0;
  std::size_t left = 0;
  std::size_t previous = 0;
  for (;;) {
    std::memmove(piece - left, piece + previous - left, left);
    std::size_t size = kMostPiece;
    if (pieces == Pieces::Bytes) size = 1 + random() % 2;
    if (pieces == Pieces::Small) size = 1 + random() % 700;
    size = std::min(size, stream.size() - at);
    std::memcpy(piece, stream.data() + at, size);
    at += size;
    const bool last = at == stream.size() && (size == 0 || random() % 2 == 0);
    left = walk.walk(piece - left, piece + size, last);
    previous = size;
    EXPECT_LE(left, BlockHeaders::kMostLeftBytes);
    if (walk.ended() || walk.doubtful() || last) break;
  }
  EXPECT_TRUE(walk.ended() || walk.doubtful());
  return walk.ended();
}

void expect_walk_as_zlib(const std::string& stream, std::mt19937& random) {
  const bool ends = zlib_ends(stream);
  for (const Pieces pieces : {Pieces::Bytes, Pieces::Small, Pieces::Large}) {
    SCOPED_TRACE(static_cast<int>(pieces));
    EXPECT_EQ(walk_ends(stream, pieces, random), ends);
  }
}

// Text that deflates about as well as source code, with now and then bytes at random.
std::string text(std::size_t size, std::mt19937& random) {
  static const char* const kWords[] = {"const ", "return ", "function ", "(x) ", "{ ",
                                       "} ",     ";\n",     "\t",        "42 ",  "plugin "};
  std::string out;
  while (out.size() < size) {
    if (random() % 40 == 0) {
      for (int i = 0; i < 12; ++i) out += static_cast<char>(random());
    } else {
      out += kWords[random() % 10];
    }
  }
  out.resize(size);
  return out;
}

struct Settings {
  int level;
  int strategy;
  bool flushes;  // flushes now and then, with new settings after some
};

std::string deflated(const std::string& in, Settings settings, std::mt19937& random) {
  z_stream z{};
  deflateInit2(&z, settings.level, Z_DEFLATED, -15, 8, settings.strategy);
  std::string out(deflateBound(&z, in.size()) + 64 * (in.size() / 100 + 1), '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t size =
        settings.flushes ? std::min<std::size_t>(in.size() - at, 1 + random() % 4000) : in.size();
    z.next_in = reinterpret_cast<const Bytef*>(in.data() + at);
    z.avail_in = static_cast<uInt>(size);
    at += size;
    deflate(&z, !settings.flushes ? Z_NO_FLUSH : random() % 2 ? Z_SYNC_FLUSH : Z_FULL_FLUSH);
    if (settings.flushes && random() % 3 == 0) {
      deflateParams(&z, static_cast<int>(random() % 10), static_cast<int>(random() % 5));
    }
  }
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(BlockHeaders, EndsWhereZlibEndsForWhatDeflateWritesAndDamagedCopies) {
  std::mt19937 random(7);
  const Settings settings[] = {
      {0, Z_DEFAULT_STRATEGY, false},
      {1, Z_DEFAULT_STRATEGY, false},
      {6, Z_DEFAULT_STRATEGY, false},
      {9, Z_DEFAULT_STRATEGY, false},
      {6, Z_FILTERED, false},
      {6, Z_HUFFMAN_ONLY, false},
      {6, Z_RLE, false},
      {6, Z_FIXED, false},
      {6, Z_DEFAULT_STRATEGY, true},
      {9, Z_FILTERED, true},
  };
  for (const Settings& setting : settings) {
    SCOPED_TRACE(testing::Message() << "level " << setting.level << ", strategy "
                                    << setting.strategy << (setting.flushes ? ", flushes" : ""));
    for (const std::size_t size : {0, 1, 300, 5'000, 200'000}) {
      SCOPED_TRACE(testing::Message() << size << " bytes");
      const std::string stream = deflated(text(size, random), setting, random);
      {
        SCOPED_TRACE("whole");
        expect_walk_as_zlib(stream, random);
      }
      for (int copy = 0; copy < 12 && !stream.empty(); ++copy) {
        std::string damaged = stream;
        const std::size_t at = random() % stream.size();
        if (copy % 3 == 0) {
          damaged.resize(at);
        } else if (copy % 3 == 1) {
          damaged[at] = static_cast<char>(damaged[at] ^ (1 << random() % 8));
        } else {
          damaged[at] = static_cast<char>(random());
        }
        SCOPED_TRACE(testing::Message() << "damaged copy " << copy << " at " << at);
        expect_walk_as_zlib(damaged, random);
      }
    }
  }
}

// Code lengths for `size` symbols: a complete set split at random, then now and then made
// incomplete (a code dropped, or a single code of one bit) or given a code too many.
std::vector<unsigned> random_lengths(std::size_t size, std::mt19937& random) {
  const std::size_t used = 1 + random() % size;
  std::vector<unsigned> leaves = {0};
  while (leaves.size() < used) {
    const std::size_t split = random() % leaves.size();
    if (leaves[split] >= 15) break;
    ++leaves[split];
    leaves.push_back(leaves[split]);
  }
  if (leaves.size() == 1) leaves[0] = 1;
  switch (random() % 8) {
    case 0:
      if (leaves.size() > 1) leaves.pop_back();
      break;
    case 1:
      leaves = {1};
      break;
    case 2:
      leaves.push_back(1 + random() % 15);
      break;
    default:
      break;
  }
  std::vector<unsigned> lengths(size);
  std::vector<std::size_t> symbols(size);
  for (std::size_t i = 0; i < size; ++i) symbols[i] = i;
  std::shuffle(symbols.begin(), symbols.end(), random);
  for (std::size_t i = 0; i < leaves.size() && i < size; ++i) lengths[symbols[i]] = leaves[i];
  return lengths;
}

unsigned length_extra_bits(unsigned symbol) {
  return symbol >= 265 && symbol < 285 ? (symbol - 261) / 4 : 0;
}
unsigned distance_extra_bits(unsigned symbol) {
  return symbol >= 4 && symbol < 30 ? symbol / 2 - 1 : 0;
}

// Code lengths in a complete code of 4 and 5 bits.
std::vector<unsigned> complete_length_lengths() {
  std::vector<unsigned> length_lengths(19, 4);
  for (std::size_t symbol = 13; symbol < 19; ++symbol) length_lengths[symbol] = 5;
  return length_lengths;
}

// A dynamic block's header for these code sets, their runs written now and then as repeats.
void write_dynamic_header(test::DeflateWriter& out, bool final,
                          const std::vector<unsigned>& literals,
                          const std::vector<unsigned>& distances,
                          const std::vector<unsigned>& length_lengths, std::mt19937& random) {
  static constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
  const std::size_t literal_count = literals.size();
  const std::size_t distance_count = distances.size();
  const auto length_codes = test::canonical_codes(length_lengths);
  out.bits(final ? 1 : 0, 1);
  out.bits(2, 2);
  out.bits(static_cast<std::uint32_t>(literal_count - 257), 5);
  out.bits(static_cast<std::uint32_t>(distance_count - 1), 5);
  out.bits(19 - 4, 4);
  for (const unsigned symbol : kOrder) out.bits(length_lengths[symbol], 3);
  const auto write_length = [&](unsigned symbol) {
    out.code(length_codes[symbol], length_lengths[symbol]);
  };
  const std::vector<unsigned>* const sets[] = {&literals, &distances};
  for (const std::vector<unsigned>* set : sets) {
    for (std::size_t i = 0; i < set->size();) {
      std::size_t run = 1;
      while (i + run < set->size() && (*set)[i + run] == (*set)[i]) ++run;
      if ((*set)[i] == 0 && run >= 11 && random() % 2 == 0) {
        const std::size_t zeros = std::min<std::size_t>(run, 138);
        write_length(18);
        out.bits(static_cast<std::uint32_t>(zeros - 11), 7);
        i += zeros;
      } else if (i > 0 && (*set)[i - 1] == (*set)[i] && run >= 3 && random() % 2 == 0) {
        const std::size_t copies = std::min<std::size_t>(run, 6);
        write_length(16);
        out.bits(static_cast<std::uint32_t>(copies - 3), 2);
        i += copies;
      } else {
        write_length((*set)[i]);
        ++i;
      }
    }
  }
}

// One dynamic block with code sets drawn at random, its symbols coded with them (a length with
// its distance), with now and then bits at random among them.
void write_dynamic_block(test::DeflateWriter& out, bool final, std::mt19937& random) {
  const std::size_t literal_count = 257 + random() % (random() % 4 == 0 ? 32 : 30);
  const std::size_t distance_count = 1 + random() % (random() % 4 == 0 ? 32 : 30);
  std::vector<unsigned> literals = random_lengths(literal_count, random);
  if (random() % 4 != 0 && literals[256] == 0) literals[256] = literals[random() % 256];
  const std::vector<unsigned> distances = random_lengths(distance_count, random);
  // Now and then one of the code lengths' lengths changed.
  std::vector<unsigned> length_lengths = complete_length_lengths();
  if (random() % 8 == 0) length_lengths[random() % 19] = random() % 8;
  write_dynamic_header(out, final, literals, distances, length_lengths, random);
  const auto literal_codes = test::canonical_codes(literals);
  const auto distance_codes = test::canonical_codes(distances);
  std::vector<unsigned> coded_literals, coded_distances;
  for (unsigned symbol = 0; symbol < literals.size(); ++symbol) {
    if (literals[symbol] != 0 && symbol != 256) coded_literals.push_back(symbol);
  }
  for (unsigned symbol = 0; symbol < distances.size(); ++symbol) {
    if (distances[symbol] != 0) coded_distances.push_back(symbol);
  }
  for (std::size_t count = random() % 300; count > 0 && !coded_literals.empty(); --count) {
    if (random() % 100 == 0) out.bits(random(), 1 + random() % 20);
    const unsigned symbol = coded_literals[random() % coded_literals.size()];
    out.code(literal_codes[symbol], literals[symbol]);
    if (symbol < 256) continue;
    out.bits(random(), length_extra_bits(symbol));
    if (coded_distances.empty()) break;
    const unsigned distance = coded_distances[random() % coded_distances.size()];
    out.code(distance_codes[distance], distances[distance]);
    out.bits(random(), distance_extra_bits(distance));
  }
  if (literals[256] != 0) out.code(literal_codes[256], literals[256]);
}

TEST(BlockHeaders, EndsWhereZlibEndsForCodeSetsOfEveryKind) {
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    test::DeflateWriter out;
    const int blocks = 1 + static_cast<int>(random() % 3);
    for (int block = 1; block <= blocks; ++block) {
      const bool final = block == blocks;
      if (random() % 4 == 0) {
        // A fixed block of a literal and the end, or an empty stored one.
        out.bits(final ? 1 : 0, 1);
        if (random() % 2 == 0) {
          out.bits(1, 2);
          out.code(0x30 + 'a', 8);
          out.code(0, 7);
        } else {
          out.bits(0, 2);
          out.to_byte();
          out.bits(0, 16);
          out.bits(0xffff, 16);
        }
      } else {
        write_dynamic_block(out, final, random);
      }
    }
    std::string stream = out.bytes();
    if (random() % 8 == 0) stream.resize(random() % (stream.size() + 1));
    expect_walk_as_zlib(stream, random);
  }
}

// The edges of what zlib takes in a header, each with zlib's verdict, so that a walk that
// agreed with a zlib changed the same way would still show: 30 distance codes and no more, and
// an incomplete set only for literals and distances, and only as one code of one bit.
TEST(BlockHeaders, TakesTheHeadersZlibTakesAtItsLimits) {
  // A complete set of `count` codes: 2^k - (count - 2^k) codes of k bits, the rest of k + 1.
  const auto complete = [](std::size_t count) {
    unsigned k = 0;
    while ((2U << k) <= count) ++k;
    const std::size_t longer = 2 * (count - (1U << k));
    std::vector<unsigned> lengths(count, k + 1);
    for (std::size_t i = longer; i < count; ++i) lengths[i] = k;
    return lengths;
  };
  const auto only = [](std::size_t count, std::size_t symbol, unsigned length) {
    std::vector<unsigned> lengths(count);
    lengths[symbol] = length;
    return lengths;
  };
  std::vector<unsigned> literals_a_and_end(286);
  literals_a_and_end['a'] = literals_a_and_end[256] = literals_a_and_end[257] = 2;
  literals_a_and_end[258] = 2;
  std::vector<unsigned> lone_length_code = complete_length_lengths();
  std::fill(lone_length_code.begin(), lone_length_code.end(), 0);
  lone_length_code[0] = 1;
  const struct {
    const char* name;
    std::vector<unsigned> literals;
    std::vector<unsigned> distances;
    std::vector<unsigned> length_lengths;
    bool zlib_takes;
  } cases[] = {
      {"30 distance codes", literals_a_and_end, complete(30), complete_length_lengths(), true},
      {"31 distance codes", literals_a_and_end, complete(31), complete_length_lengths(), false},
      {"32 distance codes", literals_a_and_end, complete(32), complete_length_lengths(), false},
      {"a lone one-bit distance code", literals_a_and_end, only(30, 0, 1),
       complete_length_lengths(), true},
      {"a lone two-bit distance code", literals_a_and_end, only(30, 0, 2),
       complete_length_lengths(), false},
      {"no distance code", only(257, 256, 1), std::vector<unsigned>(1), complete_length_lengths(),
       true},
      {"a lone one-bit literal code, the end", only(257, 256, 1), only(1, 0, 1),
       complete_length_lengths(), true},
      {"a lone two-bit literal code, the end", only(257, 256, 2), only(1, 0, 1),
       complete_length_lengths(), false},
      {"a lone one-bit code for code lengths", only(257, 256, 1), only(1, 0, 1), lone_length_code,
       false},
  };
  std::mt19937 random(13);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DeflateWriter out;
    write_dynamic_header(out, true, c.literals, c.distances, c.length_lengths, random);
    const auto literal_codes = test::canonical_codes(c.literals);
    const auto code = [&](unsigned symbol) { out.code(literal_codes[symbol], c.literals[symbol]); };
    if (c.literals['a'] != 0) code('a');
    // A length of 3 at distance 1, with the first distance code there is.
    const auto distance = std::ranges::find_if(c.distances, [](unsigned l) { return l != 0; });
    if (c.literals.size() > 257 && c.literals[257] != 0 && distance != c.distances.end()) {
      code(257);
      const auto symbol = static_cast<std::size_t>(distance - c.distances.begin());
      out.code(test::canonical_codes(c.distances)[symbol], *distance);
    }
    code(256);
    const std::string stream = out.bytes();
    EXPECT_EQ(zlib_ends(stream), c.zlib_takes);
    expect_walk_as_zlib(stream, random);
  }
}

}  // namespace
}  // namespace vexmo
