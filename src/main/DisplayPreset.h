#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One manual preset of the status menu.
struct DisplayPreset {
    std::string titleZh;
    std::string titleEn;
    int64_t logicalWidth = 0;
    int64_t logicalHeight = 0;

    bool operator==(const DisplayPreset&) const = default;

    // The four presets in menu order; the index is the menu item's tag.
    static const std::vector<DisplayPreset>& standardPresets();
};
