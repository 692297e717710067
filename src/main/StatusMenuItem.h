#pragma once

#include <optional>
#include <string>
#include <vector>

// What choosing a status-menu item does.
enum class StatusMenuAction {
    none,
    selectPreset,
    selectArrangement,
    disableDisplay,
    toggleLaunchAtLogin,
    toggleQuitWithQuelna,
    openSystemDisplaySettings,
    uninstallHelper,
    quitHelper,
};

// One item of the status menu, as the menu model describes it.
struct StatusMenuItem {
    bool isSeparator = false;
    // Names the item whatever its place or state ("preset.0", "disable", "arrangement.top",
    // "quit"); empty for separators.
    std::string identifier;
    std::string title;
    StatusMenuAction action = StatusMenuAction::none;
    bool enabled = false;
    bool checked = false;
    long tag = 0;
    std::optional<std::string> representedObject;
    std::string toolTip;
    std::string keyEquivalent;
    bool hasSubmenu = false;
    std::vector<StatusMenuItem> submenu;

    bool operator==(const StatusMenuItem&) const = default;
};
