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
    // activateFileViewerSelectingURLs: with file paths.
    virtual void activateFileViewerSelectingURLs(const std::vector<std::string>& paths) = 0;
};

}  // namespace platform
