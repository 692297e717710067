/*
 * Turns each key into a step for the caller to carry out, changing nothing but which submenu is
 * expanded. The key is matched against assignments worked out afresh from the current level's
 * items, the first matching item wins, and that item's state decides between expanding, choosing
 * and ignoring. Code that draws the menu must take its labels from the same assignment, or the
 * keys shown and accepted would differ.
 */
#include "platform/linux/terminal/TerminalMenuNavigator.h"

#include <algorithm>

namespace platform {

using Kind = TerminalMenuNavigator::Step::Kind;

namespace {

bool offersSomething(const MenuItem& item) {
    return static_cast<bool>(item.action) || item.submenu != nullptr;
}

bool choosable(const MenuItem& item) {
    return !item.isSeparator && item.enabled && offersSomething(item);
}

}  // namespace

TerminalMenuNavigator::TerminalMenuNavigator(std::shared_ptr<const Menu> menu)
    : menu_(std::move(menu)) {}

const std::vector<MenuItem>& TerminalMenuNavigator::currentItems() const {
    if (expanded_ && menu_->items()[*expanded_].submenu)
        return menu_->items()[*expanded_].submenu->items();
    return menu_->items();
}

// Hands out at most 35 keys, ten digits and the letters other than m, and gives 0 to items beyond
// the supply. An Open item with an action, a separator and Quit with equivalent q get 1, 0 and 2,
// and q is withheld from the letters.
std::vector<char> TerminalMenuNavigator::keysFor(const std::vector<MenuItem>& items,
                                                 bool topLevel) {
    std::string reserved = "m";
    for (const MenuItem& item : items) {
        if (item.keyEquivalent.size() == 1)
            reserved += item.keyEquivalent;
    }
    std::string keys = "1234567890";
    for (char c = 'a'; c <= 'z'; ++c) {
        if (reserved.find(c) == std::string::npos)
            keys += c;
    }
    std::vector<char> result(items.size(), 0);
    size_t next = 0;
    bool inHeading = topLevel;
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        if (item.isSeparator) {
            inHeading = false;
            continue;
        }
        // Only a top-level menu starts in a heading; the first separator or the first item with an
        // action or submenu ends it for good, so a later inert line does take a key.
        if (inHeading && !offersSomething(item))
            continue;
        inHeading = false;
        if (next < keys.size())
            result[i] = keys[next++];
    }
    return result;
}

bool TerminalMenuNavigator::anyChoosable() const {
    const auto& items = currentItems();
    return std::any_of(items.begin(), items.end(), choosable);
}

TerminalMenuNavigator::Step TerminalMenuNavigator::press(const TerminalKey& key) {
    switch (key.kind) {
        case TerminalKey::Kind::escape:
            return pressCharacter(0x1b);
        case TerminalKey::Kind::character:
            return pressCharacter(key.character);
        case TerminalKey::Kind::up:
            return Step{Kind::scroll, std::nullopt, -1};
        case TerminalKey::Kind::down:
            return Step{Kind::scroll, std::nullopt, 1};
        case TerminalKey::Kind::left:
        case TerminalKey::Kind::right:
            return Step{};
    }
    return Step{};
}

TerminalMenuNavigator::Step TerminalMenuNavigator::pressCharacter(char c) {
    if (c == 0x1b || c == 'm') {
        if (expanded_) {
            expanded_.reset();
            return Step{Kind::redraw, std::nullopt};
        }
        return Step{Kind::close, std::nullopt};
    }
    const auto& items = currentItems();
    const std::vector<char> keys = keysFor(items, !expanded_);
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        const bool byKey = keys[i] != 0 && keys[i] == c;
        const bool byEquivalent = item.keyEquivalent.size() == 1 && item.keyEquivalent[0] == c;
        if (!byKey && !byEquivalent)
            continue;
        if (!choosable(item))
            return Step{};  // a disabled item keeps its key and does nothing
        // Submenus expand one level only: inside one, an item needs an action of its own to be
        // chosen.
        if (!expanded_ && item.submenu) {
            expanded_ = i;
            return Step{Kind::redraw, std::nullopt};
        }
        if (item.action)
            return Step{Kind::choose, item};
        return Step{};
    }
    return Step{};
}

}  // namespace platform
