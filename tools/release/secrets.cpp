#include "secrets.h"

#include <sodium.h>

#include <algorithm>

#include "keys.h"

namespace vexmo::release {
namespace {

// "-----BEGIN ", a label such as "ENCRYPTED " or "OPENSSH ", "PRIVATE KEY-----".
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "PRIVATE KEY-----";
constexpr std::size_t kPemLabelMax = 40;
constexpr std::size_t kPemLineMax = kPemBegin.size() + kPemLabelMax + kPemEnd.size();
// The key file's text: the symbols and "==".
constexpr std::size_t kKeyTextSize = kKeySymbols + 2;

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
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

}  // namespace

SecretScan::~SecretScan() {
  sodium_memzero(recent_.data(), recent_.size());
}

void SecretScan::symbol(char c) {
  // A symbol after padding begins a new run: "NAME=key" is the name, then the key.
  if (padding_ > 0) {
    symbols_ = 0;
    padding_ = 0;
  }
  recent_[symbols_ % kKeySymbols] = c;
  ++symbols_;
}

// A key's text ends in "==" after its symbols; the run's last symbols are tried as one.
void SecretScan::padding() {
  ++padding_;
  if (padding_ != 2 || symbols_ < kKeySymbols) return;
  std::array<char, kKeyTextSize> text{};
  for (std::size_t i = 0; i < kKeySymbols; ++i) {
    text[i] = recent_[(symbols_ + i) % kKeySymbols];
  }
  text[kKeySymbols] = text[kKeySymbols + 1] = '=';
  if (looks_like_secret_key(std::string_view(text.data(), text.size()))) ++keys_;
  sodium_memzero(text.data(), text.size());
}

void SecretScan::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (is_space(c)) continue;
    ++visible_;
    if (is_base64_symbol(c)) {
      symbol(c);
    } else if (c == '=') {
      padding();
    } else {
      symbols_ = 0;
      padding_ = 0;
    }
  }
  std::string joined = tail_ + std::string(bytes);
  if (holds_pem_private_key(joined)) pem_ = true;
  tail_ = joined.substr(joined.size() - std::min(joined.size(), kPemLineMax));
}

std::optional<std::string_view> SecretScan::found() const {
  if (pem_) return "a file that holds a PEM private key";
  if (keys_ == 1 && visible_ == kKeyTextSize) return "a vexmo-release secret key";
  if (keys_ > 0) return "a file that holds a vexmo-release secret key";
  return std::nullopt;
}

}  // namespace vexmo::release
