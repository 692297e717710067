/*
 * Keeps a menu as a flat map of nodes linked by child ids and turns it into GVariants on request.
 * The names a host asks for become a bit set first, so they are matched once and not again at
 * every node. layoutVariant then walks down the children, while propertiesVariant asks property
 * for each wanted name and leaves out those answered with nullptr.
 */
#include "platform/freedesktop/DBusMenuLayout.h"

#include <iterator>

namespace platform {
namespace {

// The position of a name is its bit in a PropertySet and its place in the written dictionary.
const char* const propertyNames[] = {"type",         "label",        "enabled",
                                     "toggle-type",  "toggle-state", "children-display",
                                     "accessible-desc"};
constexpr size_t propertyCount = std::size(propertyNames);

}  // namespace

DBusMenuLayout::DBusMenuLayout() {
    DBusMenuNode root;
    root.id = 0;
    root.hasSubmenu = true;
    nodes_.emplace(0, root);
}

DBusMenuNode& DBusMenuLayout::add(int32_t parent, int32_t id) {
    // at() throws for an unknown parent. std::map does not move its nodes, so the answered
    // reference outlives later adds.
    nodes_.at(parent).children.push_back(id);
    DBusMenuNode& node = nodes_[id];
    node.id = id;
    return node;
}

const DBusMenuNode* DBusMenuLayout::find(int32_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

std::string DBusMenuLayout::escapeLabel(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_')
            out += '_';
    }
    return out;
}

GVariant* DBusMenuLayout::property(const DBusMenuNode& node, const std::string& name) const {
    const bool root = node.id == 0;
    if (name == "type")
        return node.isSeparator ? g_variant_new_string("separator") : nullptr;
    // A separator has its type and nothing else, whatever its other fields hold.
    if (node.isSeparator)
        return nullptr;
    if (name == "label")
        return root ? nullptr : g_variant_new_string(escapeLabel(node.label).c_str());
    if (name == "enabled")
        return root ? nullptr : g_variant_new_boolean(node.enabled);
    // Unset means a plain item with no toggle at all; false is still a checkmark, with
    // toggle-state 0.
    if (name == "toggle-type")
        return node.checked ? g_variant_new_string("checkmark") : nullptr;
    if (name == "toggle-state")
        return node.checked ? g_variant_new_int32(*node.checked ? 1 : 0) : nullptr;
    if (name == "children-display")
        return node.hasSubmenu ? g_variant_new_string("submenu") : nullptr;
    if (name == "accessible-desc")
        return node.accessibleDescription.empty()
                   ? nullptr
                   : g_variant_new_string(node.accessibleDescription.c_str());
    return nullptr;
}

DBusMenuLayout::PropertySet DBusMenuLayout::propertySet(const std::vector<std::string>& names) {
    // With the seven names above this is (1 << 7) - 1 = 127, all seven bits.
    if (names.empty())
        return (PropertySet{1} << propertyCount) - 1;
    PropertySet set = 0;
    for (const std::string& name : names) {
        for (size_t i = 0; i < propertyCount; ++i) {
            if (name == propertyNames[i])
                set |= PropertySet{1} << i;
        }
    }
    return set;
}

GVariant* DBusMenuLayout::propertiesVariant(const DBusMenuNode& node, PropertySet wanted) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (size_t i = 0; i < propertyCount; ++i) {
        if ((wanted & (PropertySet{1} << i)) == 0)
            continue;
        if (GVariant* value = property(node, propertyNames[i]))
            g_variant_builder_add(&builder, "{sv}", propertyNames[i], value);
    }
    return g_variant_builder_end(&builder);
}

GVariant* DBusMenuLayout::layoutVariant(int32_t id, int depth, PropertySet names) const {
    const DBusMenuNode* node = find(id);
    if (!node)
        return nullptr;
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
        for (int32_t child : node->children) {
            // A depth of 1 lists the children with empty child arrays of their own; a negative
            // depth stays -1 and so never runs out. A child id without a node is left out.
            if (GVariant* sub = layoutVariant(child, depth < 0 ? -1 : depth - 1, names))
                g_variant_builder_add(&children, "v", sub);
        }
    }
    return g_variant_new("(i@a{sv}av)", node->id, propertiesVariant(*node, names), &children);
}

}  // namespace platform
