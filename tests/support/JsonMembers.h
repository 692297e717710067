#pragma once

// Reading the window managers' IPC replies (sway's and i3's share a format).

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/Json.h"

namespace testsupport {

// The integer member `key` of an object that may be missing; 0 when either is.
inline int64_t intMember(const std::optional<json::Value>& object, std::string_view key) {
    if (!object)
        return 0;
    auto m = object->member(key);
    return m ? m->asInt64().value_or(0) : 0;
}

}  // namespace testsupport
