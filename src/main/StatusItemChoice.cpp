/*
 * Picks the status item from facts gathered beforehand, without probing the system itself. The
 * automatic setting falls back step by step and cannot fail, while a forced one either fits the
 * facts or yields an error with no kind.
 */
#include "main/StatusItemChoice.h"

StatusItemChoice StatusItemChoice::decide(const StatusItemFacts& facts) {
    const std::string setting = facts.setting.value_or("auto");
    // An empty variable counts as unset. The comparison is exact, so "Tray" ends in the error at
    // the bottom.
    if (setting == "auto" || setting.empty()) {
        if (facts.busConnected && facts.watcherPresent)
            return {StatusItemKind::tray, {}};
        if (facts.hasTerminal)
            return {StatusItemKind::terminal, {}};
        if (facts.busConnected)
            return {StatusItemKind::tray, {}};
        return {StatusItemKind::none, {}};
    }
    if (setting == "tray") {
        // A forced tray needs only the bus; a missing watcher is no error.
        if (facts.busConnected)
            return {StatusItemKind::tray, {}};
        return {std::nullopt, "QVD_STATUS_ITEM=tray: no session bus to show the tray item on"};
    }
    if (setting == "terminal") {
        if (facts.hasTerminal)
            return {StatusItemKind::terminal, {}};
        return {std::nullopt, "QVD_STATUS_ITEM=terminal: standard input and output are not a terminal"};
    }
    if (setting == "none")
        return {StatusItemKind::none, {}};
    return {std::nullopt, "QVD_STATUS_ITEM must be auto, tray, terminal or none, not \"" +
                              setting + "\""};
}
