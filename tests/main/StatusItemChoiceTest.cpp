/*
 * Checks which status item is chosen from a setting and three facts about the session: a bus, a
 * tray host and a terminal. The decision yields either a kind or an error text, and the test holds
 * it to exactly one of the two.
 */
#include "main/StatusItemChoice.h"

#include <gtest/gtest.h>

namespace {

struct ChoiceCase {
    const char* name;
    StatusItemFacts facts;
    // Empty means the decision must be a refusal.
    std::optional<StatusItemKind> expected;
};

// An unset, empty or "auto" setting always finds an answer, falling back to the tray when a bus
// exists without a host or terminal. A forced tray needs only the bus, since a host may appear
// later. Setting names are case-sensitive, so "Tray" is refused.
TEST(StatusItemChoiceTest, PicksTheItemOrRefusesAForcedOneThatCannotStart) {
    using K = StatusItemKind;
    auto facts = [](std::optional<std::string> setting, bool bus, bool watcher, bool terminal) {
        return StatusItemFacts{std::move(setting), bus, watcher, terminal};
    };
    const std::vector<ChoiceCase> cases{
        {"auto, a tray host", facts(std::nullopt, true, true, true), K::tray},
        {"auto spelled out", facts("auto", true, true, false), K::tray},
        {"auto, empty", facts("", true, true, false), K::tray},
        {"auto, no tray host, a terminal", facts(std::nullopt, true, false, true), K::terminal},
        {"auto, no tray host yet, no terminal", facts(std::nullopt, true, false, false), K::tray},
        {"auto, no bus, a terminal", facts(std::nullopt, false, false, true), K::terminal},
        {"auto, nothing", facts(std::nullopt, false, false, false), K::none},
        {"tray forced, bus without a host yet", facts("tray", true, false, true), K::tray},
        {"tray forced, no bus", facts("tray", false, false, true), std::nullopt},
        {"terminal forced", facts("terminal", true, true, true), K::terminal},
        {"terminal forced, no terminal", facts("terminal", true, true, false), std::nullopt},
        {"none forced", facts("none", true, true, true), K::none},
        {"unknown value", facts("Tray", true, true, true), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusItemChoice choice = StatusItemChoice::decide(c.facts);
        EXPECT_EQ(choice.kind, c.expected);
        if (c.expected) {
            EXPECT_TRUE(choice.error.empty());
        } else {
            EXPECT_FALSE(choice.error.empty());
            // The error has to fit on one line.
            EXPECT_EQ(choice.error.find('\n'), std::string::npos);
        }
    }
}

}  // namespace
