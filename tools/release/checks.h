#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "manifest.h"
#include "schedule.h"

namespace vexmo::release {

// Refuses a version that clients would read otherwise than it is written: anything but
// dot-separated decimal numbers without leading zeros. `option` names it in the message. A
// release version must also order after "0.0.0", the version a client without the plugin has.
[[nodiscard]] std::expected<void, std::string> check_version(std::string_view option,
                                                             std::string_view version);
[[nodiscard]] std::expected<void, std::string> check_release_version(std::string_view option,
                                                                     std::string_view version);

// Refuses a download host that the build setting would not take as it stands: anything but a DNS
// name in lower case, without a trailing dot. A port is allowed only on 127.0.0.1 and localhost,
// where a rehearsal's test server listens.
[[nodiscard]] std::expected<void, std::string> check_host(std::string_view host);

// Refuses a payload URL that clients built for `host` would refuse or fetch as something else:
// it is parsed with libcurl, as the client's HTTPS code will, and must read back unchanged, name
// no user and no fragment, begin with "https://" + host + "/" and name a file (a path that does
// not end in "/").
[[nodiscard]] std::expected<void, std::string> check_url(std::string_view url,
                                                         std::string_view host);


}  // namespace vexmo::release
