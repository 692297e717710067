#pragma once

// The menu the terminal tests drive: "Header" (no action), a separator, "Item 1".."Item count",
// "Disabled", "Position" with "Below" and "Above", and "Quit" with the key equivalent "q".
// Every choosable item runs `action`.

#include <functional>
#include <memory>
#include <string>

#include "platform/Menu.h"

namespace testsupport {

inline std::shared_ptr<platform::Menu> sampleMenu(
    int count, std::function<void(const platform::MenuItem&)> action) {
    auto item = [&action](std::string title, bool enabled = true, std::string key = {}) {
        platform::MenuItem made;
        made.title = std::move(title);
        made.enabled = enabled;
        made.keyEquivalent = std::move(key);
        made.action = action;
        return made;
    };
    auto m = std::make_shared<platform::Menu>();
    platform::MenuItem header;
    header.title = "Header";
    header.enabled = false;
    m->addItem(header);
    m->addItem(platform::MenuItem::separatorItem());
    for (int i = 1; i <= count; ++i)
        m->addItem(item("Item " + std::to_string(i)));
    m->addItem(item("Disabled", false));
    platform::MenuItem parent;
    parent.title = "Position";
    parent.submenu = std::make_shared<platform::Menu>();
    parent.submenu->addItem(item("Below"));
    parent.submenu->addItem(item("Above"));
    m->addItem(parent);
    m->addItem(item("Quit", true, "q"));
    return m;
}

}  // namespace testsupport
