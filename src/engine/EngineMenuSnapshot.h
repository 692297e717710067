#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "geometry/DisplayArrangement.h"

// A copy of the engine state the status menu shows, taken in one engine task.
struct EngineMenuSnapshot {
    bool hasDisplay = false;
    bool isManualMode = false;
    int64_t logicalWidth = 0;
    int64_t logicalHeight = 0;
    std::optional<std::string> lastError;
    DisplayArrangement arrangement = DisplayArrangement::right;
    bool quitWithQuelna = true;

    bool operator==(const EngineMenuSnapshot&) const = default;
};
