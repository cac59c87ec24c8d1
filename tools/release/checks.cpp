#include "checks.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ranges>

#include "cycle.h"
#include "install/install.h"

namespace vexmo::release {
namespace {

// How a client reads the text: its components joined by dots.
std::string as_clients_read_it(std::string_view version) {
  std::string text;
  for (const std::uint64_t component : parse_version(version)) {
    if (!text.empty()) text += '.';
    text += std::to_string(component);
  }
  return text;
}

bool is_plain_number(std::string_view piece) {
  if (piece.empty() || (piece.size() > 1 && piece.front() == '0')) return false;
  if (!std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  return error == std::errc() && end == piece.data() + piece.size();
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// One part of a parsed URL, or nothing when the URL has no such part.
std::optional<std::string> url_part(const UrlHandle& url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url.get(), part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  const std::unique_ptr<char, TextFree> owned(text);
  return std::string(text);
}

// A DNS name as the build setting takes it: labels of lower-case letters, digits and inner
// hyphens, at most 63 characters each, joined by dots.
bool is_dns_name(std::string_view name) {
  constexpr std::size_t kMaxLabel = 63;
  if (name.empty()) return false;
  for (const auto label : std::views::split(name, '.')) {
    const std::string_view text(label.begin(), label.end());
    if (text.empty() || text.size() > kMaxLabel || text.front() == '-' || text.back() == '-' ||
        !std::ranges::all_of(text, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        })) {
      return false;
    }
  }
  return true;
}

constexpr std::size_t kMaxPortDigits = 5;

// A name no vendor's download host has: where a rehearsal's test server listens, on a port of
// its own.
bool is_loopback(std::string_view name) {
  return name == "127.0.0.1" || name == "localhost";
}

// The flags the client's libcurl parses a request URL with (CURLOPT_URL).
constexpr unsigned int kClientParseFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

}  // namespace

std::expected<void, std::string> check_version(std::string_view option, std::string_view version) {
  const std::string named = std::string(option) + " " + std::string(version);
  std::string_view rest = version;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    if (piece.size() > 1 && piece.front() == '0' && is_plain_number(piece.substr(1))) {
      return std::unexpected(named + " has a leading zero in " + std::string(piece) +
                             "; clients would read it as " + as_clients_read_it(version) +
                             " \u2014 write " + as_clients_read_it(version));
    }
    const bool digits_only =
        !piece.empty() && std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; });
    if (digits_only && !is_plain_number(piece)) {
      return std::unexpected(named + " has a number too large in " + std::string(piece) +
                             ": clients read each part within " +
                             std::to_string(std::numeric_limits<std::uint64_t>::max()) +
                             " and would read it as " + as_clients_read_it(version));
    }
    if (!is_plain_number(piece)) {
      return std::unexpected(named +
                             " is not dot-separated decimal numbers; clients would read it as " +
                             as_clients_read_it(version));
    }
    if (dot == std::string_view::npos) return {};
    rest.remove_prefix(dot + 1);
  }
}

std::expected<void, std::string> check_release_version(std::string_view option,
                                                       std::string_view version) {
  if (auto checked = check_version(option, version); !checked) return checked;
  if (!is_newer(version, "0.0.0")) {
    return std::unexpected("version " + std::string(version) +
                           " does not order after 0.0.0; no client would install it");
  }
  return {};
}

std::expected<void, std::string> check_host(std::string_view host) {
  const std::string named = "--host " + std::string(host);
  const std::string alone = " \u2014 give the host name alone, for example download.example.com";
  std::string_view name = host;
  const std::size_t colon = host.rfind(':');
  if (host.find("://") != std::string_view::npos)
    return std::unexpected(named + " is a URL" + alone);
  if (host.find('@') != std::string_view::npos)
    return std::unexpected(named + " names a user" + alone);
  if (host.find('/') != std::string_view::npos)
    return std::unexpected(named + " has a path" + alone);
  if (colon != std::string_view::npos) {
    if (!is_loopback(host.substr(0, colon))) {
      return std::unexpected(named + " has a port; updaters always use 443" + alone +
                             " (a port goes only with 127.0.0.1 or localhost, for a rehearsal "
                             "against a test server)");
    }
    const std::string_view port = host.substr(colon + 1);
    if (!is_plain_number(port) || port.size() > kMaxPortDigits) {
      return std::unexpected(named + " has no port number after its colon" + alone);
    }
    name = host.substr(0, colon);
  }
  if (name.ends_with('.') && name.size() > 1) {
    return std::unexpected(named + " ends in a dot, which clients would not match \u2014 give " +
                           std::string(name.substr(0, name.size() - 1)));
  }
  if (std::ranges::any_of(name, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    std::string lower(name);
    std::ranges::transform(lower, lower.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return std::unexpected(named +
                           " has upper case; updaters are built with the host in lower "
                           "case \u2014 give " +
                           lower);
  }
  if (!is_dns_name(name)) {
    return std::unexpected(named + " is not a DNS host name" + alone);
  }
  return {};
}

std::expected<void, std::string> check_url(std::string_view url_text, std::string_view host) {
  const std::string url_string(url_text);
  const std::string named = "--url " + url_string;
  const UrlHandle url(curl_url());
  if (!url) return std::unexpected("libcurl failed to start");
  if (const CURLUcode parsed =
          curl_url_set(url.get(), CURLUPART_URL, url_string.c_str(), kClientParseFlags);
      parsed != CURLUE_OK) {
    return std::unexpected(
        named + " is not a URL clients can fetch (libcurl: " + curl_url_strerror(parsed) + ")");
  }
  if (!url_text.starts_with("https://") || url_part(url, CURLUPART_SCHEME) != "https") {
    return std::unexpected(named + " is not an https://HOST/... address; clients would refuse it");
  }
  if (url_part(url, CURLUPART_USER) || url_part(url, CURLUPART_PASSWORD) ||
      url_part(url, CURLUPART_OPTIONS)) {
    return std::unexpected(named + " names a user; clients would refuse it");
  }
  if (url_part(url, CURLUPART_FRAGMENT)) {
    return std::unexpected(named + " has a fragment (#); clients would not send it");
  }
  const std::string prefix = payload_url_prefix(host);
  if (!url_text.starts_with(prefix)) {
    return std::unexpected(named + " is not under " + prefix + " \u2014 clients built for " +
                           std::string(host) + " would refuse it");
  }
  if (const auto path = url_part(url, CURLUPART_PATH); !path || path->ends_with('/')) {
    return std::unexpected(named +
                           " names no file \u2014 give the payload's own path, for "
                           "example " +
                           prefix + "resolve/vexmo-1.4.0.zip");
  }
  // libcurl resolves "." and ".." segments before it asks for a path.
  const auto as_fetched = url_part(url, CURLUPART_URL);
  if (as_fetched != url_string) {
    return std::unexpected(named + " is fetched by clients as " + as_fetched.value_or("nothing"));
  }
  return {};
}

}  // namespace vexmo::release
