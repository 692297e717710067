#pragma once

// Where the user is in an open terminal menu, and what each key does there. It only reads
// the menu and keeps its own place (the expanded submenu); running an item's action,
// closing the menu, scrolling and drawing are the caller's. Keys:
//   every item has a key of its own that does not depend on which items are enabled: 1-9,
//   then 0, then letters (skipping "m" and the menu's key equivalents), so no item waits for
//   a second key. A disabled item keeps its key and does nothing. A key equivalent chooses
//   its item, a submenu item expands its submenu, Esc or "m" collapses the submenu or else
//   closes, the arrow keys scroll.
// The lines before the first separator that offer nothing (a heading) carry no key, so a
// notice coming and going there moves no key.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Menu.h"
#include "platform/linux/terminal/TerminalKey.h"

namespace platform {

class TerminalMenuNavigator {
  public:
    struct Step {
        enum class Kind {
            ignored,  // nothing changed
            redraw,   // the place changed
            close,    // the menu is to close without a choice
            choose,   // the menu is to close and `chosen` run
            scroll,   // the caller scrolls by `scrollBy` lines
        };
        Kind kind = Kind::ignored;
        // The chosen item, copied so it outlives the menu.
        std::optional<MenuItem> chosen;
        int scrollBy = 0;
    };

    explicit TerminalMenuNavigator(std::shared_ptr<const Menu> menu);

    [[nodiscard]] Step press(const TerminalKey& key);

    const Menu& menu() const { return *menu_; }
    // The top-level item whose submenu is shown, if any.
    std::optional<size_t> expanded() const { return expanded_; }
    // The items of the level that takes keys: the expanded submenu, else the menu.
    const std::vector<MenuItem>& currentItems() const;
    // The key of each item of `items` (0: none), top level or a submenu.
    [[nodiscard]] static std::vector<char> keysFor(const std::vector<MenuItem>& items,
                                                   bool topLevel);
    // Whether any item of the current level can be chosen now.
    [[nodiscard]] bool anyChoosable() const;

  private:
    Step pressCharacter(char c);

    std::shared_ptr<const Menu> menu_;
    std::optional<size_t> expanded_;
};

}  // namespace platform
