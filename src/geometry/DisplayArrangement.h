#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace DisplayGeometryCalculator {

// Where the virtual display sits relative to the main display. Travels as its raw string.
enum class DisplayArrangement { bottom, right, left, top };

inline constexpr std::array<DisplayArrangement, 4> allArrangements = {
    DisplayArrangement::bottom, DisplayArrangement::right, DisplayArrangement::left,
    DisplayArrangement::top};

constexpr std::string_view rawValue(DisplayArrangement a) {
    switch (a) {
        case DisplayArrangement::bottom:
            return "bottom";
        case DisplayArrangement::right:
            return "right";
        case DisplayArrangement::left:
            return "left";
        case DisplayArrangement::top:
            return "top";
    }
    return "right";
}

// Exact, case-sensitive match with one of the four raw strings.
constexpr std::optional<DisplayArrangement> arrangementFromRawValue(std::string_view raw) {
    for (DisplayArrangement a : allArrangements) {
        if (rawValue(a) == raw)
            return a;
    }
    return std::nullopt;
}

}  // namespace DisplayGeometryCalculator

using DisplayGeometryCalculator::DisplayArrangement;
