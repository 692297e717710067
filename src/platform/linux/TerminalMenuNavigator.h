#pragma once

// Where the user is in an open terminal menu, and what each key does there. It only reads
// the menu and keeps its own place (the expanded submenu, the digits typed so far); running
// an item's action, closing the menu and drawing are the caller's. Keys:
//   a number chooses an item (Enter after a number that could go on, e.g. "1" when there
//   are 10 or more), a key equivalent chooses its item, a submenu item expands its submenu,
//   Esc or "m" collapses the submenu or else closes, Backspace takes back a digit.
// Disabled items and items with neither an action nor a submenu carry no number.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Menu.h"
#include "platform/linux/TerminalKey.h"

namespace platform {

class TerminalMenuNavigator {
  public:
    struct Step {
        enum class Kind {
            ignored,  // nothing changed
            redraw,   // the place or the typed digits changed
            close,    // the menu is to close without a choice
            choose,   // the menu is to close and `chosen` run
        };
        Kind kind = Kind::ignored;
        // The chosen item, copied so it outlives the menu.
        std::optional<MenuItem> chosen;
    };

    explicit TerminalMenuNavigator(std::shared_ptr<const Menu> menu);

    [[nodiscard]] Step press(const TerminalKey& key);

    const Menu& menu() const { return *menu_; }
    // The top-level item whose submenu is shown, if any.
    std::optional<size_t> expanded() const { return expanded_; }
    // Digits typed towards a number that could still go on.
    const std::string& typed() const { return typed_; }
    // The items of the level that takes numbers: the expanded submenu, else the menu.
    const std::vector<MenuItem>& currentItems() const;
    // The number of item `index` of the current level; 0 when it carries none.
    [[nodiscard]] size_t numberOf(size_t index) const;

  private:
    std::vector<size_t> numberedIndices() const;
    Step chooseNumber(size_t number);
    Step pressCharacter(char c);

    std::shared_ptr<const Menu> menu_;
    std::optional<size_t> expanded_;
    std::string typed_;
};

}  // namespace platform
