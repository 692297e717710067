#pragma once

// Our numbers for displays: never 0, never handed out twice. A named output (one the
// backend did not make) keeps its number for as long as its name is kept; a virtual display
// takes a fresh number each time, also when it reuses an output.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace platform {

class DisplayIdentifierTable {
  public:
    explicit DisplayIdentifierTable(uint32_t first = 1) : next_(first) {}

    // A number never handed out before, neither reserved nor 0.
    uint32_t fresh();
    // A number the table must never hand out (one the backend gives itself).
    void reserve(uint32_t id) { reserved_.insert(id); }

    // The number of a named output: the same until the name is forgotten.
    uint32_t idFor(const std::string& name);
    std::optional<uint32_t> find(const std::string& name) const;
    std::optional<std::string> nameOf(uint32_t id) const;
    void forget(const std::string& name) { named_.erase(name); }
    // A new desktop: its outputs get new numbers.
    void forgetNames() { named_.clear(); }
    // Forgets every name but those `keep` answers true for: a desktop that names its
    // outputs afresh on every listing must not grow the table.
    template <typename Keep>
    void retainNames(Keep&& keep) {
        std::erase_if(named_, [&](const auto& entry) { return !keep(entry.first); });
    }
    size_t nameCount() const { return named_.size(); }

  private:
    uint32_t next_;
    std::set<uint32_t> reserved_;
    std::map<std::string, uint32_t> named_;
};

}  // namespace platform
