#pragma once

// The workspace on a Linux desktop. A Linux desktop has no settings URLs: the one URL the
// helper opens, the display settings', is taken as the wish to see them, and
// openDisplaySettings() starts the desktop's own (`gnome-control-center display`, else
// `systemsettings kcm_kscreen`) when one is installed, with no shell in between; other URLs
// are not opened. Revealing files asks the file manager over D-Bus
// (org.freedesktop.FileManager1.ShowItems) and falls back to opening the first item's folder
// with `xdg-open`.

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
