#include "secrets.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "keys.h"
#include "platform/descriptor.h"

namespace vexmo::release {
namespace {

// The base64 text of a vexmo-release secret key.
constexpr std::size_t kKeyTextSize = 88;
// "-----BEGIN ", a label such as "ENCRYPTED " or "OPENSSH ", "PRIVATE KEY-----".
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "PRIVATE KEY-----";
constexpr std::size_t kPemLabelMax = 40;
constexpr std::size_t kPemLineMax = kPemBegin.size() + kPemLabelMax + kPemEnd.size();
constexpr std::size_t kChunkSize = 64 * 1024;

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Whether `text` holds a PEM BEGIN line of a private key: "-----BEGIN ", upper-case letters,
// digits and spaces, then "PRIVATE KEY-----".
bool holds_pem_private_key(std::string_view text) {
  for (std::size_t at = text.find(kPemBegin); at != std::string_view::npos;
       at = text.find(kPemBegin, at + 1)) {
    std::string_view rest = text.substr(at + kPemBegin.size());
    for (std::size_t label = 0; label <= kPemLabelMax && label <= rest.size(); ++label) {
      if (rest.substr(label).starts_with(kPemEnd)) return true;
      if (label == rest.size()) break;
      const char c = rest[label];
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) break;
    }
  }
  return false;
}

// Reads the file once, looking at every run of base64 symbols of a key's length and at every
// BEGIN line. Runs are kept across reads, and so is the end of the last read for a BEGIN line cut
// in two.
class Scan {
 public:
  ~Scan() { sodium_memzero(run_.data(), run_.size()); }
  Scan() = default;
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (is_base64_symbol(c)) {
        if (run_size_ < run_.size()) run_[run_size_] = c;
        ++run_size_;
      } else {
        end_run();
        if (!is_space(c)) text_beside_key_ = true;
      }
    }
    std::string joined = tail_ + std::string(bytes);
    if (holds_pem_private_key(joined)) pem_ = true;
    tail_ = joined.substr(joined.size() - std::min(joined.size(), kPemLineMax));
  }

  void end_run() {
    if (run_size_ == kKeyTextSize &&
        looks_like_secret_key(std::string_view(run_.data(), kKeyTextSize))) {
      ++keys_;
    } else if (run_size_ > 0) {
      text_beside_key_ = true;
    }
    run_size_ = 0;
  }

  [[nodiscard]] std::optional<std::string_view> found() const {
    if (pem_) return "a file that holds a PEM private key";
    if (keys_ == 1 && !text_beside_key_) return "a vexmo-release secret key";
    if (keys_ > 0) return "a file that holds a vexmo-release secret key";
    return std::nullopt;
  }

 private:
  std::array<char, kKeyTextSize + 1> run_{};
  std::size_t run_size_ = 0;
  std::size_t keys_ = 0;
  bool text_beside_key_ = false;  // anything but whitespace outside a key
  bool pem_ = false;
  std::string tail_;
};

}  // namespace

std::optional<std::string_view> secret_key_in(const std::filesystem::path& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.is_open()) return std::nullopt;
  Scan scan;
  std::string chunk(kChunkSize, '\0');
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    scan.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  scan.end_run();
  sodium_memzero(chunk.data(), chunk.size());
  return scan.found();
}

}  // namespace vexmo::release
