#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmo::release {

// The form in which a Mac's default disk compares a name: case folded and canonically
// decomposed (Unicode), so that "Foo.js" and "foo.js", or "é" as one code point and as "e" and a
// combining accent, are the same. A name that is not UTF-8 is its own form.
[[nodiscard]] std::string mac_name_form(std::string_view name);

// Pairs of paths ("/"-separated, folders possibly ending in "/") that name one file on a Mac but
// are written differently, the earlier in `paths` first. Each pair is the place where the two
// part: folders that differ only in case are reported once, not again for everything inside.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> same_on_a_mac(
    const std::vector<std::string>& paths);

}  // namespace vexmo::release
