#pragma once

// One output as sway's GET_OUTPUTS reports it. Sizes: `rect` is the layout rectangle in
// points (the mode's pixels divided by the scale, rounded down), `mode*` are pixels, the
// refresh rate is in millihertz.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/Json.h"

namespace platform {

struct SwayMode {
    int64_t width = 0;
    int64_t height = 0;
    int64_t refreshMilliHz = 0;
    bool operator==(const SwayMode&) const = default;
};

struct SwayOutput {
    std::string name;
    bool active = false;
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
    double scale = 1;
    std::optional<SwayMode> currentMode;
    std::vector<SwayMode> modes;
    bool operator==(const SwayOutput&) const = default;

    // The outputs of a GET_OUTPUTS reply; nothing when it is not a list of outputs with
    // names (a reply that is not what sway sends is not trusted).
    static std::optional<std::vector<SwayOutput>> listFromReply(const json::Value& reply);
};

}  // namespace platform
