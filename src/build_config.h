#pragma once

#include <string_view>

namespace vexmo::build {

// The vendor's values, fixed when the program is built (see the CMake cache variables).
extern const std::string_view download_host;
extern const std::string_view manifest_public_key;
extern const std::string_view trust_roots_pem;

}  // namespace vexmo::build
