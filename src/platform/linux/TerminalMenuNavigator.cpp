/*
 * Turns key presses into steps for the caller: digits collect until they settle on one item, and
 * other keys choose, go back or close. Numbers refer to one level at a time, the expanded submenu
 * or the top, and are worked out from its items at each use instead of being stored.
 */
#include "platform/linux/TerminalMenuNavigator.h"

namespace platform {

using Kind = TerminalMenuNavigator::Step::Kind;

TerminalMenuNavigator::TerminalMenuNavigator(std::shared_ptr<const Menu> menu)
    : menu_(std::move(menu)) {}

const std::vector<MenuItem>& TerminalMenuNavigator::currentItems() const {
    if (expanded_ && menu_->items()[*expanded_].submenu)
        return menu_->items()[*expanded_].submenu->items();
    return menu_->items();
}

// Position n of the result holds the index of item number n + 1. For an enabled action, a
// separator and another enabled action it is {0, 2}, so the item at index 2 has number 2.
std::vector<size_t> TerminalMenuNavigator::numberedIndices() const {
    std::vector<size_t> indices;
    const auto& items = currentItems();
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        if (!item.isSeparator && item.enabled && (item.action || item.submenu))
            indices.push_back(i);
    }
    return indices;
}

size_t TerminalMenuNavigator::numberOf(size_t index) const {
    const auto indices = numberedIndices();
    for (size_t n = 0; n < indices.size(); ++n) {
        if (indices[n] == index)
            return n + 1;
    }
    return 0;
}

TerminalMenuNavigator::Step TerminalMenuNavigator::chooseNumber(size_t number) {
    typed_.clear();
    const auto indices = numberedIndices();
    if (number == 0 || number > indices.size())
        return Step{Kind::redraw, std::nullopt};
    const size_t index = indices[number - 1];
    // Tested only at the top level: inside a submenu `index` counts the submenu's items, not those
    // of menu_. An item there is returned as chosen even if it has a submenu of its own.
    if (!expanded_ && menu_->items()[index].submenu) {
        expanded_ = index;
        return Step{Kind::redraw, std::nullopt};
    }
    return Step{Kind::choose, currentItems()[index]};
}

TerminalMenuNavigator::Step TerminalMenuNavigator::press(const TerminalKey& key) {
    if (key.kind == TerminalKey::Kind::escape)
        return pressCharacter(0x1b);
    if (key.kind != TerminalKey::Kind::character)
        return Step{};  // arrow keys do not move through the menu
    return pressCharacter(key.character);
}

TerminalMenuNavigator::Step TerminalMenuNavigator::pressCharacter(char c) {
    const size_t count = numberedIndices().size();
    if (c >= '0' && c <= '9') {
        typed_ += c;
        const size_t number = std::stoul(typed_);
        // Dropping a number beyond the count also keeps typed_ short enough for std::stoul.
        if (number == 0 || number > count) {
            typed_.clear();
            return Step{Kind::redraw, std::nullopt};
        }
        // Chosen at once when no further digit could give a valid number. With 12 items, 2 is
        // chosen immediately (20 > 12), while 1 waits because 10 to 12 are still possible.
        if (number * 10 > count)
            return chooseNumber(number);
        return Step{Kind::redraw, std::nullopt};
    }
    if (c == '\r' || c == '\n') {
        if (typed_.empty())
            return Step{};
        return chooseNumber(std::stoul(typed_));
    }
    if (c == 0x7f || c == '\b') {
        if (!typed_.empty())
            typed_.pop_back();
        return Step{Kind::redraw, std::nullopt};
    }
    if (c == 0x1b || c == 'm') {
        if (expanded_) {
            expanded_.reset();
            typed_.clear();
            return Step{Kind::redraw, std::nullopt};
        }
        return Step{Kind::close, std::nullopt};
    }
    // Digits and "m" have returned above, so they do not act as key equivalents.
    const auto indices = numberedIndices();
    for (size_t n = 0; n < indices.size(); ++n) {
        const MenuItem& item = currentItems()[indices[n]];
        if (item.keyEquivalent.size() == 1 && item.keyEquivalent[0] == c && item.action)
            return chooseNumber(n + 1);
    }
    return Step{};
}

}  // namespace platform
