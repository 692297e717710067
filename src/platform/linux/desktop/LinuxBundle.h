#pragma once

// The helper's bundle on Linux: the ".app" folder whose own layout holds the running
// executable (<name>.app/bin/<program>, a portable install), else the executable itself. There is no
// information dictionary, so the bundle has no identifier of its own.

#include <optional>
#include <string>

#include "platform/Bundle.h"

namespace platform {

class LinuxBundle final : public Bundle {
  public:
    // `executablePath` empty: the running program (/proc/self/exe).
    explicit LinuxBundle(std::string executablePath = {});

    std::optional<std::string> bundleIdentifier() override { return std::nullopt; }
    std::string bundlePath() override;

    static std::string bundlePathForExecutable(const std::string& executablePath);
    static std::string runningExecutablePath();

  private:
    std::string executablePath_;
};

}  // namespace platform
