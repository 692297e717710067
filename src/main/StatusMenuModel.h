#pragma once

// The status icon, the summary line and the whole status menu as plain functions of the
// engine's state and a few facts about the system.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geometry/DisplayArrangement.h"
#include "main/DisplayPreset.h"
#include "main/Localization.h"
#include "main/StatusMenuItem.h"
#include "platform/LoginItemService.h"

struct StatusMenuFacts {
    // From the engine's menu snapshot.
    bool hasDisplay = false;
    bool isManualMode = false;
    int64_t logicalWidth = 0;
    int64_t logicalHeight = 0;
    std::optional<std::string> lastError;
    DisplayArrangement arrangement = DisplayArrangement::right;
    bool quitWithQuelna = false;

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
std::string ipcPortBoundMessage(UILanguage language);
std::string arrangementTitle(DisplayArrangement arrangement, UILanguage language);

std::vector<StatusMenuItem> menuItems(const StatusMenuFacts& facts,
                                      const std::vector<DisplayPreset>& presets);

}  // namespace StatusMenuModel
