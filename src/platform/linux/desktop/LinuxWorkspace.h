#pragma once

// The workspace on a Linux desktop. A Linux desktop has no settings URLs: the one URL the
// helper opens, the display settings', is taken as the wish to see them, and
// openDisplaySettings() starts those of the desktop that runs (DesktopSession:
// `gnome-control-center display` on GNOME, `systemsettings kcm_kscreen` on Plasma,
// `wdisplays` on sway and other wlroots compositors, `arandr` on X11; where no desktop can be
// told, the first of these installed) when installed, as a child with fixed arguments and no
// shell in between; other URLs are not opened. Revealing files asks the file manager over
// D-Bus (org.freedesktop.FileManager1.ShowItems) and falls back to opening the first item's
// folder with `xdg-open`.

#include <string>
#include <vector>

#include "platform/Workspace.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/XdgDirectories.h"

namespace platform {

class LinuxWorkspace final : public Workspace {
  public:
    explicit LinuxWorkspace(EnvironmentLookup env = XdgDirectories::processEnvironment());

    // The display settings URL opens the display settings; nothing else opens.
    bool openURL(const std::string& url) override;
    std::string displaySettingsProgram() const override;
    // Shows `paths` (file paths) in the file manager.
    void activateFileViewerSelectingURLs(const std::vector<std::string>& paths) override;

    // The desktop's display settings, started; false when none is installed or it did not start.
    bool openDisplaySettings();
    void showInFileManager(const std::vector<std::string>& paths);

  private:
    [[nodiscard]] SysStatus showItemsOverDBus(const std::vector<std::string>& paths);
    EnvironmentLookup env_;
};

}  // namespace platform
