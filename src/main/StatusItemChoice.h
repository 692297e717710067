#pragma once

// Which status item the helper shows: the tray icon on the session bus, the terminal's
// status line, or none (headless). QVD_STATUS_ITEM = auto | tray | terminal | none.

#include <optional>
#include <string>

enum class StatusItemKind { tray, terminal, none };

struct StatusItemFacts {
    std::optional<std::string> setting;  // QVD_STATUS_ITEM, absent when unset
    bool busConnected = false;           // a session bus answered
    bool watcherPresent = false;         // it has a StatusNotifierWatcher now
    bool hasTerminal = false;            // standard input and output are a terminal
};

struct StatusItemChoice {
    std::optional<StatusItemKind> kind;  // absent: cannot start as asked
    std::string error;                   // one line, when kind is absent

    // auto: a tray when a watcher is there; else the terminal when there is one; else a
    // tray waiting for a watcher when there is a bus (a helper started at login may come
    // up before the bar does); else none. A forced kind that cannot start is an error.
    static StatusItemChoice decide(const StatusItemFacts& facts);
};
