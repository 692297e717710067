/*
 * Checks how single key presses take a terminal menu through waiting for digits, choosing,
 * expanding and closing, without a terminal. menu() builds a fixed layout, keys() turns a short
 * string into key presses, and the table test feeds them to a new navigator, comparing the last
 * step and the state left behind. The expected numbers follow from menu(): count plain items come
 * first, then "Position" as count + 1 and "Quit" as count + 2, so a change to the layout shifts
 * the tables.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/TerminalMenuNavigator.h"

namespace {

using platform::Menu;
using platform::MenuItem;
using platform::TerminalKey;
using platform::TerminalMenuNavigator;
using Kind = TerminalMenuNavigator::Step::Kind;

MenuItem item(std::string title, bool enabled = true, std::string key = {}) {
    MenuItem i;
    i.title = std::move(title);
    i.enabled = enabled;
    i.keyEquivalent = std::move(key);
    // The action does nothing because the tests look at the step the navigator returns, not at an
    // effect of the choice.
    i.action = [](const MenuItem&) {};
    return i;
}

// "Header" (no action), a separator, Item 1..count, "Disabled", "Position" with "Below" and
// "Above", and "Quit" with the key equivalent "q".
std::shared_ptr<const Menu> menu(int count) {
    auto m = std::make_shared<Menu>();
    MenuItem header;
    header.title = "Header";
    header.enabled = false;
    m->addItem(header);
    m->addItem(MenuItem::separatorItem());
    for (int i = 1; i <= count; ++i)
        m->addItem(item("Item " + std::to_string(i)));
    // Has an action like the plain items, so it is the enabled flag alone that keeps it from
    // getting a number.
    m->addItem(item("Disabled", false));
    // Has no action of its own, yet it gets a number because choosing it opens the submenu.
    MenuItem parent;
    parent.title = "Position";
    parent.submenu = std::make_shared<Menu>();
    parent.submenu->addItem(item("Below"));
    parent.submenu->addItem(item("Above"));
    m->addItem(parent);
    m->addItem(item("Quit", true, "q"));
    return m;
}

// Keys as typed: one character each, "E" for Esc, "^" for an arrow key.
std::vector<TerminalKey> keys(const std::string& typed) {
    std::vector<TerminalKey> out;
    for (char c : typed) {
        if (c == 'E')
            out.push_back(TerminalKey::named(TerminalKey::Kind::escape));
        else if (c == '^')
            out.push_back(TerminalKey::named(TerminalKey::Kind::up));
        else
            out.push_back(TerminalKey::of(c));
    }
    return out;
}

TEST(TerminalMenuNavigatorTest, KeySequences) {
    struct Case {
        const char* name;
        int count;           // plain items in the menu
        std::string typed;   // see keys()
        // Steps before the last key are not compared: in "32", the redraw after "3" goes
        // unchecked.
        Kind last;           // what the last key did
        std::string chosen;  // title of the chosen item, when the last key chose
        bool expanded;       // the submenu shown afterwards
        std::string digits;  // digits still waiting
    };
    // With 9 plain items Quit is 11. "1" has to wait, as 10 or 11 may follow; "11" cannot grow
    // into a valid number and chooses at once; "12" is beyond the end and is dropped. With 2 items
    // Position is 3, so "32" means the second line of the submenu.
    const Case cases[] = {
        {"a number chooses at once", 3, "2", Kind::choose, "Item 2", false, ""},
        {"numbers skip disabled lines", 3, "5", Kind::choose, "Quit", false, ""},
        {"key equivalent", 3, "q", Kind::choose, "Quit", false, ""},
        {"unknown letter", 3, "x", Kind::ignored, "", false, ""},
        {"number out of range", 3, "7", Kind::redraw, "", false, ""},
        {"zero", 3, "0", Kind::redraw, "", false, ""},
        {"ambiguous number waits", 9, "1", Kind::redraw, "", false, "1"},
        {"Enter takes the waiting number", 9, "1\r", Kind::choose, "Item 1", false, ""},
        {"second digit decides", 9, "11", Kind::choose, "Quit", false, ""},
        {"too large after two digits", 9, "12", Kind::redraw, "", false, ""},
        {"Backspace takes a digit back", 9, "1\x7f", Kind::redraw, "", false, ""},
        {"Enter alone", 9, "\r", Kind::ignored, "", false, ""},
        {"submenu item expands", 2, "3", Kind::redraw, "", true, ""},
        {"submenu numbers its own items", 2, "32", Kind::choose, "Above", true, ""},
        {"Esc collapses the submenu", 2, "3E", Kind::redraw, "", false, ""},
        {"m collapses the submenu", 2, "3m", Kind::redraw, "", false, ""},
        {"Esc closes", 2, "E", Kind::close, "", false, ""},
        {"Esc after collapsing closes", 2, "3EE", Kind::close, "", false, ""},
        {"m closes", 2, "m", Kind::close, "", false, ""},
        {"an arrow key does nothing", 2, "^", Kind::ignored, "", false, ""},
        {"an arrow key keeps the submenu", 2, "3^", Kind::ignored, "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Waiting digits and the open submenu live in the navigator, so each case needs a new one.
        TerminalMenuNavigator navigator(menu(c.count));
        TerminalMenuNavigator::Step step;
        for (const TerminalKey& key : keys(c.typed))
            step = navigator.press(key);
        EXPECT_EQ(step.kind, c.last);
        // A step without a chosen item compares as an empty title, which lets one column serve
        // both outcomes.
        EXPECT_EQ(step.chosen ? step.chosen->title : std::string(), c.chosen);
        EXPECT_EQ(navigator.expanded().has_value(), c.expanded);
        EXPECT_EQ(navigator.typed(), c.digits);
    }
}

TEST(TerminalMenuNavigatorTest, NumbersOfTheShownLevel) {
    TerminalMenuNavigator navigator(menu(2));
    // Header, separator, Item 1, Item 2, Disabled, Position, Quit.
    const std::vector<size_t> expected = {0, 0, 1, 2, 0, 3, 4};
    // The index counts all lines of the level, and 0 marks a line that cannot be chosen: index 5,
    // Position, has number 3.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(navigator.numberOf(i), expected[i]) << i;
    (void)navigator.press(TerminalKey::of('3'));
    // After expanding, both calls refer to the submenu, whose numbers start again at 1.
    EXPECT_EQ(navigator.currentItems().size(), 2u);
    EXPECT_EQ(navigator.numberOf(0), 1u);
    EXPECT_EQ(navigator.numberOf(1), 2u);
}

}  // namespace
