#pragma once

#include <optional>
#include <string>

namespace platform {

// The program's short version text ("CFBundleShortVersionString" of a bundle): on Linux the
// version the build stamps in; nullopt when the build gave none.
std::optional<std::string> bundleShortVersionString();

}  // namespace platform
