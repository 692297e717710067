#pragma once

// The uninstall dialogs, composed from the facts of one uninstall.

#include <optional>
#include <string>

#include "main/Localization.h"
#include "platform/AlertPanel.h"

namespace UninstallTexts {

// Why the bundle stayed where it is, for the cleared notice.
struct ClearedFacts {
    bool mayTrash = false;                      // false: the path rules refused the move
    std::string bundlePath;                     // P
    std::string trashErrorDescription;          // D, empty when the failed move gave none
    std::optional<std::string> loginItemError;  // E
    // false: the program is no bundle (installed by a package manager, say) and stays.
    bool isBundle = true;
};

platform::Alert confirmation(UILanguage language);
platform::Alert movedToTrashNotice(UILanguage language, const std::string& loginItemError);
platform::Alert clearedNotice(UILanguage language, const ClearedFacts& facts);
std::string clearedNoticeText(UILanguage language, const ClearedFacts& facts);

}  // namespace UninstallTexts
