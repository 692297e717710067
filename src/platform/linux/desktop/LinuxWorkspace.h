#pragma once

// The workspace on a Linux desktop. The display-settings URL starts the desktop's own
// display settings (`gnome-control-center display`, else `systemsettings kcm_kscreen`) when
// one is installed, with no shell in between; other URLs are not opened. Revealing files
// asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems) and falls back
// to opening the first item's folder with `xdg-open`.

#include <string>
#include <vector>

#include "platform/Workspace.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/XdgDirectories.h"

namespace platform {

class LinuxWorkspace final : public Workspace {
  public:
    explicit LinuxWorkspace(EnvironmentLookup env = XdgDirectories::processEnvironment());

    bool openURL(const std::string& url) override;
    void activateFileViewerSelectingURLs(const std::vector<std::string>& paths) override;

  private:
    [[nodiscard]] SysStatus showItemsOverDBus(const std::vector<std::string>& paths);
    EnvironmentLookup env_;
};

}  // namespace platform
