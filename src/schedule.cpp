#include "schedule.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace vexmo {
namespace {

constexpr std::string_view kTimeLayout = "dddd-dd-ddTdd:dd:ddZ";

int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

std::optional<UtcTime> parse_utc_time(std::string_view text) {
  if (text.size() != kTimeLayout.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kTimeLayout[i] == 'd' ? !digit : text[i] != kTimeLayout[i]) return std::nullopt;
  }
  const std::chrono::year_month_day date{
      std::chrono::year(digits_at(text, 0, 4)),
      std::chrono::month(static_cast<unsigned>(digits_at(text, 5, 2))),
      std::chrono::day(static_cast<unsigned>(digits_at(text, 8, 2)))};
  const int hours = digits_at(text, 11, 2);
  const int minutes = digits_at(text, 14, 2);
  const int seconds = digits_at(text, 17, 2);
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
         std::chrono::seconds(seconds);
}

std::string utc_time_text(UtcTime time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::optional<int> parse_rollout_hours(std::string_view text) {
  if (text.empty() || text.size() > 3 || text.front() == '0') return std::nullopt;
  int hours = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    hours = hours * 10 + (c - '0');
  }
  if (hours > kMaxRolloutHours) return std::nullopt;
  return hours;
}

UtcTime rollout_turn(const Rollout& rollout, std::string_view version,
                     const std::optional<std::string>& machine_id) {
  const std::uint64_t window = static_cast<std::uint64_t>(rollout.hours) * 3600;
  if (!machine_id) return rollout.published + std::chrono::seconds(window);

  // f is the first 8 bytes, big-endian, of SHA-256(machine identifier, one 0x00 byte, version),
  // divided by 2^64. The version in the hash gives each release its own order of machines.
  std::string input = *machine_id;
  input.push_back('\0');
  input += version;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()),
                     input.size());
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < 8; ++i) x = (x << 8) | digest[i];

  // floor(x * window / 2^64) in two 32-bit halves; the window is below 2^22, so nothing overflows.
  const std::uint64_t high = x >> 32;
  const std::uint64_t low = x & 0xFFFF'FFFFu;
  const std::uint64_t offset = (high * window + ((low * window) >> 32)) >> 32;
  return rollout.published + std::chrono::seconds(offset);
}

double rollout_share(const Rollout& rollout, UtcTime now) {
  const double window = rollout.hours * 3600.0;
  const double elapsed = static_cast<double>((now - rollout.published).count());
  return std::clamp(elapsed / window, 0.0, 1.0);
}

}  // namespace vexmo
