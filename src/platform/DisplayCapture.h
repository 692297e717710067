#pragma once

// Where a live virtual display can be captured, in its backend's own terms: what a host needs
// to stream the display it was given (a compositor's output name, an X display and a
// rectangle, ...). Written into responses as one JSON object, keys in this order.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

struct DisplayCapture {
    using Value = std::variant<std::string, int64_t>;
    // The first field is always {"backend", <name>}.
    std::vector<std::pair<std::string, Value>> fields;
    bool operator==(const DisplayCapture&) const = default;
};

}  // namespace platform
