// The application identifier: it names the launcher's own folder under the
// user's application data folders and its credentials' schema.
#pragma once

#include <string_view>

namespace zelkor::platform {

inline constexpr std::string_view kAppIdentifier = "gg.zelkor.launcher";

}  // namespace zelkor::platform
