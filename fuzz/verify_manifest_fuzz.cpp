// Arbitrary manifest text through the whole verification, with a usable key. A refusal must read
// as the program's own text, never carry the JSON reader's internal tags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kKey = "XcNU6W840OcSAsFn5u8p4j1V9k0acfOHM2NauQKFoZ0=";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto release = vexmo::verify_manifest(text, kKey);
  if (release) return 0;
  // The reader's tag ("[json.exception.parse_error.101] ") would open its description. The text
  // after the reader's "last read: " is the input's own and may hold anything, the tag included.
  const std::string message = release.error().message();
  const std::string_view own = std::string_view(message).substr(0, message.find("last read: "));
  if (own.find("[json.exception.") != std::string_view::npos) std::abort();
  return 0;
}
