#pragma once

// Which desktop runs this session, from XDG_CURRENT_DESKTOP and the compositor's own
// sockets, and what follows from it: the program that shows its display settings, and
// whether it starts XDG autostart entries at login.

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sys/XdgDirectories.h"

namespace platform {

enum class DesktopKind {
    gnome,    // GNOME Shell (also Unity, Budgie, Pantheon on its settings)
    kde,      // Plasma
    sway,     // sway
    wlroots,  // another wlroots compositor (river, Hyprland, Wayfire, labwc)
    i3,       // i3 on X11
    x11,      // another X11 desktop or window manager
    other,    // a desktop that runs autostart entries, with no settings program we know
    unknown,  // no desktop to be seen
};

struct DisplaySettingsProgram {
    std::string program;  // looked up on the PATH
    std::vector<std::string> arguments;
};

struct DesktopSession {
    DesktopKind kind = DesktopKind::unknown;
    std::string name;  // as a person would call it: "sway", "i3", "GNOME", ...

    static DesktopSession detect(const EnvironmentLookup& env);

    // In the order tried; empty when the desktop has none we know. Where no desktop can be
    // told, every one we know.
    std::vector<DisplaySettingsProgram> displaySettingsPrograms() const;
    // False where the desktop is known not to run them (sway, i3, bare window managers).
    bool runsAutostartEntries() const;
    // The desktop's own configuration file, where a start at login would be added
    // (sway, i3); empty elsewhere.
    std::string configFile(const EnvironmentLookup& env) const;
};

}  // namespace platform
