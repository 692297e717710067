#pragma once

// The status icon, the summary line and the whole status menu as plain functions of the
// engine's state and a few facts about the system.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/EngineMenuSnapshot.h"
#include "geometry/DisplayArrangement.h"
#include "main/DisplayPreset.h"
#include "main/Localization.h"
#include "main/StatusMenuItem.h"
#include "platform/LoginItemService.h"

struct StatusMenuFacts {
    // The engine's state, as one snapshot.
    EngineMenuSnapshot snapshot;

    std::string helperVersion;
    bool virtualDisplaysSupported = true;
    bool loginItemServiceAvailable = true;
    platform::LoginItemStatus loginItemStatus = platform::LoginItemStatus::notRegistered;
    UILanguage language = UILanguage::chinese;
};

namespace StatusMenuModel {

inline constexpr const char* symbolWithDisplay = "display.2";
inline constexpr const char* symbolWithoutDisplay = "display";

std::string statusSymbolName(const StatusMenuFacts& facts);
std::string accessibilityDescription(UILanguage language);
std::string statusSummaryText(const StatusMenuFacts& facts);
// The menu's notice line for the engine's last error; empty without one.
std::string noticeLine(const StatusMenuFacts& facts);
// The icon's tooltip: the summary, and the notice line below it when there is one, so a
// second instance says at a glance that it serves no host.
std::string toolTipText(const StatusMenuFacts& facts);
std::string ipcPortBoundMessage(UILanguage language);
// The notice when no trust anchor was found in `directory` (empty: no folder known).
std::string missingTrustAnchorsMessage(UILanguage language, const std::string& directory);
// The notice when nothing could open the display settings; `program` is the one this
// desktop would use (empty: none known).
std::string displaySettingsUnavailableMessage(UILanguage language,
                                              const std::string& program = {});
// The notice after Launch at Login was switched on where the desktop starts no login items.
std::string manualStartMessage(UILanguage language, const platform::LoginItemManualStart& start);
std::string arrangementTitle(DisplayArrangement arrangement, UILanguage language);

std::vector<StatusMenuItem> menuItems(const StatusMenuFacts& facts,
                                      const std::vector<DisplayPreset>& presets);

}  // namespace StatusMenuModel
