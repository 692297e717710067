#pragma once

// The login item as an XDG autostart entry, `<config>/autostart/<bundle id>.desktop`,
// launching the given executable. Status: no entry → notRegistered; entry hidden or
// switched off by the user (`Hidden=true`, `X-GNOME-Autostart-enabled=false`) →
// requiresApproval; the entry's program cannot be found → notFound; else enabled.
// Registering writes the entry afresh (enabled) through a temporary file and a rename.
// Desktops that run no autostart entries (sway, i3: DesktopSession) get the `exec` line for
// their configuration file as the manual start.

#include <string>

#include "platform/LoginItemService.h"
#include "platform/linux/sys/XdgDirectories.h"

namespace platform {

class XdgAutostartLoginItem final : public LoginItemService {
  public:
    XdgAutostartLoginItem(std::string bundleIdentifier, std::string executablePath,
                          EnvironmentLookup env = XdgDirectories::processEnvironment(),
                          bool available = true);

    bool isAvailable() const override { return available_; }
    LoginItemStatus status() override;
    bool registerAndReturnError(std::string& errorDescription) override;
    bool unregisterAndReturnError(std::string& errorDescription) override;
    std::optional<LoginItemManualStart> manualStart() const override;

    // Empty when no configuration directory is known.
    std::string entryPath() const;
    std::string entryText() const;

  private:
    std::string bundleIdentifier_;
    std::string executablePath_;
    EnvironmentLookup env_;
    bool available_;
};

}  // namespace platform
