#pragma once

#include <string>
#include <vector>

namespace platform {

inline constexpr const char* displaysSettingsURL =
    "x-apple.systempreferences:com.apple.preference.displays";

class Workspace {
  public:
    virtual ~Workspace() = default;
    // openURL: true when something was asked to open it.
    virtual bool openURL(const std::string& url) = 0;
    // The program that shows this desktop's display settings, whether it is installed or
    // not; empty when the desktop has none known (then nothing opens them).
    virtual std::string displaySettingsProgram() const { return {}; }
    // activateFileViewerSelectingURLs: with file paths.
    virtual void activateFileViewerSelectingURLs(const std::vector<std::string>& paths) = 0;
};

}  // namespace platform
