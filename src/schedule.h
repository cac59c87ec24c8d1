#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vexmo {

// A moment in UTC to the second, as the manifest's times name it.
using UtcTime = std::chrono::sys_seconds;

// The last moment the four-digit year of the written form can name: 9999-12-31T23:59:59Z.
inline constexpr UtcTime kLatestUtcTime = std::chrono::sys_days(std::chrono::year(9999) / 12 / 31) +
                                          std::chrono::hours(23) + std::chrono::minutes(59) +
                                          std::chrono::seconds(59);

// The longest rollout window a release may name.
inline constexpr int kMaxRolloutHours = 720;

// "YYYY-MM-DDTHH:MM:SSZ" and nothing else: a real date, hours below 24, minutes and seconds
// below 60.
[[nodiscard]] std::optional<UtcTime> parse_utc_time(std::string_view text);
// The written form of a time from year 0 to kLatestUtcTime; later times are never read or made.
[[nodiscard]] std::string utc_time_text(UtcTime time);

// A decimal whole number of hours from 1 to kMaxRolloutHours, without sign or leading zeros.
[[nodiscard]] std::optional<int> parse_rollout_hours(std::string_view text);

// A release spread over a window: it reaches every machine between `published` and `hours` later.
struct Rollout {
  UtcTime published;
  int hours;
  [[nodiscard]] UtcTime end() const { return published + std::chrono::hours(hours); }
};

// When the release of `version` reaches this machine: published + f x hours, f in [0, 1) drawn
// from the machine identifier and the version, so that each release picks its early machines
// afresh. A machine without an identifier waits for the end of the window.
[[nodiscard]] UtcTime rollout_turn(const Rollout& rollout, std::string_view version,
                                   const std::optional<std::string>& machine_id);

// The share of machines, from 0 to 1, whose turn has come at `now`.
[[nodiscard]] double rollout_share(const Rollout& rollout, UtcTime now);

}  // namespace vexmo
