#pragma once

// A menu as com.canonical.dbusmenu exports it: numbered nodes under the root 0, each with
// the properties hosts read (type, label, enabled, toggle-type/toggle-state,
// children-display, accessible-desc) and its children in order.

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct DBusMenuNode {
    int32_t id = 0;
    bool isSeparator = false;
    std::string label;
    bool enabled = true;
    std::optional<bool> checked;
    std::string accessibleDescription;
    bool hasSubmenu = false;
    std::vector<int32_t> children;
};

class DBusMenuLayout {
  public:
    DBusMenuLayout();

    // Adds a node under `parent` (which must exist); answers it for filling in.
    DBusMenuNode& add(int32_t parent, int32_t id);
    const DBusMenuNode* find(int32_t id) const;
    const std::map<int32_t, DBusMenuNode>& nodes() const { return nodes_; }

    // Labels use "_" for mnemonics; a literal underscore is doubled.
    static std::string escapeLabel(const std::string& text);

    // The properties a host asks for, as a set of the known ones: one bit each, every bit
    // when `names` is empty. Names a node never has count for nothing.
    using PropertySet = uint32_t;
    static PropertySet propertySet(const std::vector<std::string>& names);

    // (ia{sv}av) for `id` down to `depth` levels (-1: all), with only `wanted`.
    GVariant* layoutVariant(int32_t id, int depth, PropertySet wanted) const;
    // a{sv} of one node, with only `wanted`.
    GVariant* propertiesVariant(const DBusMenuNode& node, PropertySet wanted) const;
    // One property, or nullptr when the node does not have it.
    GVariant* property(const DBusMenuNode& node, const std::string& name) const;

  private:
    std::map<int32_t, DBusMenuNode> nodes_;
};

}  // namespace platform
