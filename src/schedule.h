#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vexmo {

struct Release;

// A moment in UTC to the second, as the manifest's times name it.
using UtcTime = std::chrono::sys_seconds;

// The longest rollout window a release may name.
inline constexpr int kMaxRolloutHours = 720;

// "YYYY-MM-DDTHH:MM:SSZ" and nothing else: a real date, hours below 24, minutes and seconds
// below 60.
[[nodiscard]] std::optional<UtcTime> parse_utc_time(std::string_view text);
[[nodiscard]] std::string utc_time_text(UtcTime time);

// A decimal whole number of hours from 1 to kMaxRolloutHours, without sign or leading zeros.
[[nodiscard]] std::optional<int> parse_rollout_hours(std::string_view text);

// When the release reaches this machine: published + f x rollout_hours, f in [0, 1) drawn from
// the machine identifier and the release's version, so that each release picks its early
// machines afresh. A machine without an identifier waits for the end of the window. Nothing for a
// release without a rollout: it is everyone's at once.
[[nodiscard]] std::optional<UtcTime> rollout_turn(const Release& release,
                                                  const std::optional<std::string>& machine_id);

// The share of machines, from 0 to 1, whose turn has come at `now`.
[[nodiscard]] double rollout_share(const Release& release, UtcTime now);

}  // namespace vexmo
