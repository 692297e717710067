#pragma once

#include <optional>
#include <string>

namespace platform {

// The running application's bundle (NSBundle mainBundle).
class Bundle {
  public:
    virtual ~Bundle() = default;
    virtual std::optional<std::string> bundleIdentifier() = 0;
    // The bundle's location as a path.
    virtual std::string bundlePath() = 0;
};

}  // namespace platform
