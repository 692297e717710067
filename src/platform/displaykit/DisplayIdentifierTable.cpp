/*
 * Numbers displays from one rising counter, which named outputs and direct callers of fresh()
 * share.
 */
#include "platform/displaykit/DisplayIdentifierTable.h"

namespace platform {

uint32_t DisplayIdentifierTable::fresh() {
    // With next_ at 1 and both 1 and 2 reserved, this stops at 3, returns it and leaves 4 for
    // later.
    while (next_ == 0 || reserved_.count(next_))
        ++next_;
    return next_++;
}

uint32_t DisplayIdentifierTable::idFor(const std::string& name) {
    auto [it, added] = named_.try_emplace(name, 0);
    if (added)
        it->second = fresh();
    return it->second;
}

std::optional<uint32_t> DisplayIdentifierTable::find(const std::string& name) const {
    auto it = named_.find(name);
    if (it == named_.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> DisplayIdentifierTable::nameOf(uint32_t id) const {
    for (const auto& [name, number] : named_) {
        if (number == id)
            return name;
    }
    return std::nullopt;
}

}  // namespace platform
