#pragma once

// Moving files to the Trash the freedesktop.org way (home trash, per-volume trash folders), written
// out here because the uninstall needs the place the item ends up (GIO's trash call does not tell).
//
// An item on the file system of the home trash (`$XDG_DATA_HOME/Trash`) goes there; an
// item on another mount goes to `$topdir/.Trash/$uid` (when `.Trash` is a sticky directory
// and no symbolic link) or else `$topdir/.Trash-$uid`. The `.trashinfo` file is created
// first with O_EXCL, so two trashers never take the same name; a taken name becomes
// "name 2.ext", "name 3.ext", .... The item is then renamed into `files/`; when that fails
// the info file is removed again.

#include <ctime>
#include <optional>
#include <string>

#include "platform/linux/sys/XdgDirectories.h"

namespace platform {

class FreedesktopTrash {
  public:
    explicit FreedesktopTrash(EnvironmentLookup env = XdgDirectories::processEnvironment());

    // On success `resultingPath` is the item's path inside the trash's `files/` folder.
    bool trashItem(const std::string& path, std::string& resultingPath,
                   std::string& errorDescription);

    // The home trash folder (no trailing slash); empty when no data directory is known.
    std::string homeTrashDirectory() const;

    // The percent-encoding of the info file's Path key (RFC 2396 unreserved and '/' kept).
    static std::string encodePath(const std::string& path);
    // "YYYY-MM-DDThh:mm:ss" in local time.
    static std::string deletionDate(std::time_t when);
    // The n-th candidate name (n = 1 is the name itself).
    static std::string candidateName(const std::string& name, unsigned n);

  private:
    struct Target {
        std::string directory;  // the trash folder holding files/ and info/
        std::string topdir;     // empty for the home trash
    };
    std::optional<Target> targetFor(const std::string& absolutePath, dev_t device,
                                    std::string& errorDescription);

    EnvironmentLookup env_;
};

}  // namespace platform
