#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexmo::test {

// A deflate stream written bit by bit, least significant first, as the format packs it.
class DeflateWriter {
 public:
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) put(((value >> i) & 1U) != 0);
  }
  // A prefix code goes highest bit first.
  void code(std::uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) put(((code >> i) & 1U) != 0);
  }
  void to_byte() {
    while (count_ % 8 != 0) put(false);
  }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  void put(bool bit) {
    if (count_ % 8 == 0) bytes_ += '\0';
    if (bit) bytes_.back() = static_cast<char>(bytes_.back() | (1 << (count_ % 8)));
    ++count_;
  }
  std::string bytes_;
  std::size_t count_ = 0;
};

// The canonical prefix code of each symbol for these code lengths (each 0 to 15).
inline std::vector<std::uint32_t> canonical_codes(const std::vector<unsigned>& lengths) {
  std::vector<std::uint32_t> count(17), next(17), codes(lengths.size());
  for (const unsigned length : lengths) ++count[length];
  count[0] = 0;
  for (std::size_t length = 1, code = 0; length <= 16; ++length) {
    code = (code + count[length - 1]) << 1;
    next[length] = static_cast<std::uint32_t>(code);
  }
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    if (lengths[symbol] != 0) codes[symbol] = next[lengths[symbol]]++;
  }
  return codes;
}

}  // namespace vexmo::test
