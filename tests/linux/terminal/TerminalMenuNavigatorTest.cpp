/*
 * Drives the menu navigator with typed keys, without a terminal or a screen. Each press() returns
 * a step that says what the key did and which item it chose, while expanded() keeps the submenu
 * shown between presses. The second test looks at how keysFor() hands out keys, which must not
 * depend on whether items are enabled.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/terminal/TerminalMenuNavigator.h"
#include "support/SampleMenu.h"

namespace {

using platform::Menu;
using platform::MenuItem;
using platform::TerminalKey;
using platform::TerminalMenuNavigator;
using Kind = TerminalMenuNavigator::Step::Kind;

// The shared sample menu; the navigator never runs an action.
std::shared_ptr<const Menu> menu(int count) {
    return testsupport::sampleMenu(count, [](const MenuItem&) {});
}

// Keys as typed: one character each, "E" for Esc, "^" for an arrow key.
std::vector<TerminalKey> keys(const std::string& typed) {
    // "E" and "^" are taken by this notation, so neither can be typed as a plain character in a
    // case.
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
        Kind last;           // what the last key did
        std::string chosen;  // title of the chosen item, when the last key chose
        bool expanded;       // the submenu shown afterwards
    };
    // The sample menu puts Disabled, Position and Quit after its plain items. With 3 of them these
    // get 4, 5 and 6; with 9 they get 0, a and b, as the digits run out. Position opens the
    // submenu, so with 2 plain items "42" means Position, then its second item.
    const Case cases[] = {
        {"a key chooses at once", 3, "2", Kind::choose, "Item 2", false},
        {"a disabled item keeps its key and does nothing", 3, "4", Kind::ignored, "", false},
        {"keys do not shift past a disabled item", 3, "6", Kind::choose, "Quit", false},
        {"key equivalent", 3, "q", Kind::choose, "Quit", false},
        {"unknown letter", 3, "x", Kind::ignored, "", false},
        {"key beyond the last item", 3, "7", Kind::ignored, "", false},
        {"tenth item is 0", 9, "0", Kind::ignored, "", false},
        {"then letters, without waiting", 9, "b", Kind::choose, "Quit", false},
        {"no second key for 1 with ten items", 9, "1", Kind::choose, "Item 1", false},
        {"Enter alone", 9, "\r", Kind::ignored, "", false},
        {"submenu item expands", 2, "4", Kind::redraw, "", true},
        {"submenu keys its own items", 2, "42", Kind::choose, "Above", true},
        {"Esc collapses the submenu", 2, "4E", Kind::redraw, "", false},
        {"m collapses the submenu", 2, "4m", Kind::redraw, "", false},
        {"Esc closes", 2, "E", Kind::close, "", false},
        {"Esc after collapsing closes", 2, "4EE", Kind::close, "", false},
        {"m closes", 2, "m", Kind::close, "", false},
        {"an arrow key scrolls", 2, "^", Kind::scroll, "", false},
        {"an arrow key keeps the submenu", 2, "4^", Kind::scroll, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalMenuNavigator navigator(menu(c.count));
        // The step is overwritten by each press, so only the last key is judged; the earlier ones
        // merely bring the navigator into position.
        TerminalMenuNavigator::Step step;
        for (const TerminalKey& key : keys(c.typed))
            step = navigator.press(key);
        EXPECT_EQ(step.kind, c.last);
        EXPECT_EQ(step.chosen ? step.chosen->title : std::string(), c.chosen);
        // Choosing inside the submenu leaves it expanded: the navigator only reports the choice,
        // and closing the menu is left to its caller.
        EXPECT_EQ(navigator.expanded().has_value(), c.expanded);
    }
}

// A key of 0 means that the item has none. The header and the separator get 0, yet Disabled keeps
// '3', so a user's remembered keys stay right when an item becomes available.
TEST(TerminalMenuNavigatorTest, KeysOfEachLevelAreStable) {
    TerminalMenuNavigator navigator(menu(2));
    // Header, separator, Item 1, Item 2, Disabled, Position, Quit.
    EXPECT_EQ(TerminalMenuNavigator::keysFor(navigator.menu().items(), true),
              (std::vector<char>{0, 0, '1', '2', '3', '4', '5'}));
    // Enabling or disabling items changes no key; a notice in the heading neither.
    auto other = std::make_shared<Menu>();
    // The notice goes in before the header and so stands above the separator. It adds a third 0 in
    // front and moves no key below.
    MenuItem notice;
    notice.title = "Notice";
    notice.enabled = false;
    other->addItem(notice);
    for (const auto& i : navigator.menu().items()) {
        MenuItem copy = i;
        if (copy.title.starts_with("Item"))
            copy.enabled = false;
        other->addItem(copy);
    }
    EXPECT_EQ(TerminalMenuNavigator::keysFor(other->items(), true),
              (std::vector<char>{0, 0, 0, '1', '2', '3', '4', '5'}));
    // Past 0 the letters skip m and the key equivalents.
    auto m = menu(22);
    // 22 plain items and the three after them need 25 keys: ten digits and fifteen letters, a to p
    // without m. Quit thus gets p, besides its key equivalent q.
    auto keysOf = TerminalMenuNavigator::keysFor(m->items(), true);
    // The first two entries are the 0 of the header and of the separator; left in, they would put
    // null characters at the front of the string.
    EXPECT_EQ(std::string(keysOf.begin() + 2, keysOf.end()), "1234567890abcdefghijklnop");
    (void)navigator.press(TerminalKey::of('4'));
    // Position is now expanded, so currentItems() gives the submenu's two items, and their keys
    // start again from 1.
    EXPECT_EQ(TerminalMenuNavigator::keysFor(navigator.currentItems(), false),
              (std::vector<char>{'1', '2'}));
    EXPECT_TRUE(navigator.anyChoosable());
}

}  // namespace
