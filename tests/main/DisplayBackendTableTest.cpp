// The backend table's choice, on rows whose desktops the test switches on and off: a named
// row or its refusal, auto's first answering real row, never the simulation unless asked
// for, and a pending backend that serves as unsupported until a late desktop answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "display/QVDVirtualDisplayHandle.h"
#include "main/DisplayBackendTable.h"
#include "support/SimulatedBackend.h"

namespace {

using namespace std::chrono_literals;

// One fake desktop: present in the session when its variable is set, answering when told.
struct FakeDesktop {
    // v is kept as a bare pointer and not copied, so it has to outlive the desktop. The fixture
    // passes string literals.
    FakeDesktop(std::string n, const char* v) : name(std::move(n)), variable(v) {}

    std::string name;
    const char* variable;
    // Atomic, like tries, because a pending backend calls start while the test thread is sleeping
    // or polling, and the test flips this flag in the meantime.
    std::atomic<bool> answers{false};
    // Counts calls of start, successful or not. A row turned away by absent leaves it alone, so
    // zero shows that the desktop was never even tried.
    std::atomic<int> tries{0};
    // Every desktop has a simulated system of its own, so a test can tell which row serves by
    // comparing pointers or counting virtual displays.
    testsupport::SimulatedBackend system;

    // The lambdas hold this, so the desktop must outlive the table made from the row and any
    // pending backend that goes on calling start.
    DisplayBackendCandidate row() {
        return {
            .name = name,
            .help = "the " + name + " desktop",
            .absent = [this](const EnvironmentGetter& env) -> std::optional<std::string> {
                // Only presence matters: a variable set to an empty string still counts as a
                // desktop in the session.
                if (!env(variable))
                    return std::string(variable) + " is not set";
                return std::nullopt;
            },
            .start = [this](const EnvironmentGetter&, const std::shared_ptr<platform::Waiter>&,
                            std::string* why) -> std::optional<ChosenDisplayBackend> {
                // Counted before the answer is looked at, so that failed tries show up too.
                ++tries;
                if (!answers) {
                    *why = name + " did not answer";
                    return std::nullopt;
                }
                // The same object serves as both services and runtime. The suffix makes the
                // description differ from the row's name, so the tests can see which of the two a
                // text uses: "wayland (here)" in a notice, "wayland" in an error.
                return ChosenDisplayBackend{system.sim, system.sim, name + " (here)"};
            },
        };
    }
};

class DisplayBackendTableTest : public ::testing::Test {
  protected:
    // Built afresh on each call over the same fixture members, so what a test changes in a desktop
    // holds for the next table as well. The order of the rows is part of what is tested: auto goes
    // through them in this order.
    DisplayBackendTable table() {
        // This row has no absent check and always starts. Being marked as not real keeps auto off
        // it unless the variable in askedBy is set.
        DisplayBackendCandidate sim{
            .name = "sim",
            .help = "the simulated display system",
            .real = false,
            .askedBy = "SIM_SETTINGS",
            .start = [this](const EnvironmentGetter&, const std::shared_ptr<platform::Waiter>&,
                            std::string*) -> std::optional<ChosenDisplayBackend> {
                return ChosenDisplayBackend{simulation.sim, simulation.sim, "simulation"};
            },
        };
        return DisplayBackendTable({wayland.row(), x11.row(), sim});
    }

    // The getter borrows the fixture and locks on each lookup, since it may be called from another
    // thread. The tests assign variables without the lock, so they do it before a choice that can
    // stay pending.
    EnvironmentGetter env() {
        return [this](const char* name) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            auto it = variables.find(name);
            return it == variables.end() ? std::nullopt : std::optional(it->second);
        };
    }

    // The table is a temporary that is gone when this returns, so a pending choice has to work
    // without it. The empty argument means nobody is told of a late start, and 1ms is the pause
    // between tries, short enough for the tests to see many of them.
    std::optional<DisplayBackendTable::Choice> choose(std::string* error) {
        return table().choose(env(), simulation.waiter, error, {}, 1ms);
    }

    static bool supported(const DisplayBackendTable::Choice& c) {
        return QVDVirtualDisplayHandle::isSupportedOnCurrentSystem(
            DisplayBackend{c.services, c.runtime, std::make_shared<testsupport::FakeWaiter>()});
    }

    std::mutex mutex;
    // Empty at first, so a test that sets nothing runs in a session without a desktop.
    std::map<std::string, std::string> variables;
    FakeDesktop wayland{"wayland", "WAYLAND_SOCKET"};
    FakeDesktop x11{"x11", "X_DISPLAY"};
    testsupport::SimulatedBackend simulation;
};

TEST_F(DisplayBackendTableTest, TheSettingNamesARowOrIsRefusedInTheTablesWords) {
    struct Case {
        std::map<std::string, std::string> variables;
        bool waylandAnswers;
        // The notice of the chosen backend, or the error.
        std::string said;
        bool chosen;
    };
    // A named row fails in two ways, each with its own wording: an absent desktop gives "wayland,
    // but" and the reason, one that is present but fails to start gives "wayland:" and the reason.
    // Names are matched with case, so "Sim" is refused. An empty SIM_SETTINGS still asks for the
    // simulation.
    const Case cases[] = {
        {{{"QVD_DISPLAY_BACKEND", "wayland"}, {"WAYLAND_SOCKET", "w"}}, true,
         "display backend: wayland (here)", true},
        {{{"QVD_DISPLAY_BACKEND", "wayland"}}, true,
         "QVD_DISPLAY_BACKEND=wayland, but WAYLAND_SOCKET is not set", false},
        {{{"QVD_DISPLAY_BACKEND", "wayland"}, {"WAYLAND_SOCKET", "w"}}, false,
         "QVD_DISPLAY_BACKEND=wayland: wayland did not answer", false},
        {{{"QVD_DISPLAY_BACKEND", "sim"}, {"WAYLAND_SOCKET", "w"}}, true,
         "display backend: simulation", true},
        {{{"QVD_DISPLAY_BACKEND", "Sim"}}, true,
         "QVD_DISPLAY_BACKEND must be auto, wayland, x11 or sim, not \"Sim\"", false},
        // Asked for by its settings, the simulation wins over a desktop that answers.
        {{{"SIM_SETTINGS", ""}, {"WAYLAND_SOCKET", "w"}}, true, "display backend: simulation",
         true},
        {{{"QVD_DISPLAY_BACKEND", "auto"}, {"SIM_SETTINGS", "{}"}}, true,
         "display backend: simulation", true},
        {{{"QVD_DISPLAY_BACKEND", "auto"}, {"WAYLAND_SOCKET", "w"}}, true,
         "display backend: wayland (here)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        variables = c.variables;
        wayland.answers = c.waylandAnswers;
        std::string error;
        auto choice = choose(&error);
        // This has to stop the case on a mismatch, because the next check reads either the notice
        // or the error depending on whether there is a choice.
        ASSERT_EQ(choice.has_value(), c.chosen) << error;
        EXPECT_EQ(choice ? choice->notice : error, c.said);
        if (choice) {
            // A backend that started at once leaves nothing to retry.
            EXPECT_FALSE(choice->pending);
            EXPECT_TRUE(supported(*choice));
        }
    }
}

TEST_F(DisplayBackendTableTest, AutoTakesTheFirstRealRowThatAnswers) {
    variables = {{"WAYLAND_SOCKET", "w"}, {"X_DISPLAY", ":0"}};
    // Both desktops are present but wayland does not answer, so auto must pass over it and take
    // x11 without going pending.
    x11.answers = true;
    std::string error;
    auto choice = choose(&error);
    ASSERT_TRUE(choice) << error;
    EXPECT_EQ(choice->notice, "display backend: x11 (here)");
    EXPECT_EQ(choice->services, x11.system.sim);
    EXPECT_FALSE(choice->pending);

    wayland.answers = true;
    choice = choose(&error);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->services, wayland.system.sim) << "the table's order decides";
}

// No desktop in the session and nothing asked for: no virtual displays, never the
// simulation, and nothing tried again.
TEST_F(DisplayBackendTableTest, WithoutADesktopAutoIsUnsupportedAndSaysWhatItTried) {
    std::string error;
    auto choice = choose(&error);
    // Auto without any desktop is not an error: it yields a choice whose services refuse, so the
    // caller can run on.
    ASSERT_TRUE(choice) << error;
    ASSERT_TRUE(choice->pending);
    EXPECT_EQ(choice->notice,
              "no display backend answers (wayland: WAYLAND_SOCKET is not set; x11: X_DISPLAY is "
              "not set): virtual displays are unavailable; QVD_DISPLAY_BACKEND=sim runs the "
              "simulated display system");
    EXPECT_FALSE(supported(*choice));

    DisplayBackend backend{choice->services, choice->runtime, simulation.waiter};
    DisplayError code;
    EXPECT_FALSE(QVDVirtualDisplayHandle::createWithName(backend, "Quelna Extended", 1280, 800,
                                                         true, 60, 1, "right", &code));
    EXPECT_EQ(code, "unsupported_macos_runtime");
    EXPECT_EQ(choice->services->mainDisplayID(), 0u);
    // Filled beforehand, so that an empty list afterwards proves the call cleared it and did not
    // just leave it alone.
    std::vector<uint32_t> online{7};
    choice->services->getOnlineDisplayList(platform::onlineDisplayListCapacity, &online);
    EXPECT_TRUE(online.empty());
    std::unique_ptr<platform::DisplayConfiguration> config;
    EXPECT_NE(choice->services->beginConfiguration(&config), platform::DisplayStatus::success);
    EXPECT_EQ(simulation.sim->virtualDisplayCount(), 0u) << "the simulation was used";

    // Twenty times the retry pause, enough for tries to show up if there were any.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(choice->pending->hasStarted());
    EXPECT_EQ(wayland.tries + x11.tries, 0);
}

// The session's desktop is there but answers late: unsupported until it answers, then
// every call goes to it, and the start is told once.
TEST_F(DisplayBackendTableTest, ADesktopThatAnswersLateIsServedOnceItAnswers) {
    variables = {{"WAYLAND_SOCKET", "w"}};
    // Atomic because the callback may run off the test thread, and declared before choice so that
    // it outlives what holds the callback.
    std::atomic<int> told{0};
    std::string error;
    auto choice = table().choose(
        env(), simulation.waiter, &error,
        [&](const ChosenDisplayBackend& started) {
            EXPECT_EQ(started.description, "wayland (here)");
            ++told;
        },
        1ms);
    ASSERT_TRUE(choice) << error;
    ASSERT_TRUE(choice->pending);
    // Both rows give their reason, but only wayland is tried again: x11 is absent from the
    // session, not late.
    EXPECT_EQ(choice->notice,
              "no display backend answers yet (wayland: wayland did not answer; x11: X_DISPLAY "
              "is not set): virtual displays are unavailable until one does; trying wayland "
              "again every 0.001 s");
    EXPECT_FALSE(supported(*choice));

    // Tried again and again while it does not answer.
    for (int i = 0; i < 5000 && wayland.tries < 3; ++i)
        std::this_thread::sleep_for(1ms);
    // The first try is the one made by choose itself, so three means at least two retries. The
    // count may already be higher, as tries go on. The wait gives up after 5000 rounds, so a
    // backend that stops trying fails here and does not hang.
    EXPECT_GE(wayland.tries, 3);
    EXPECT_FALSE(choice->pending->hasStarted());
    EXPECT_FALSE(supported(*choice));

    wayland.answers = true;
    for (int i = 0; i < 5000 && !choice->pending->hasStarted(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(choice->pending->hasStarted());
    EXPECT_TRUE(supported(*choice));
    // The choice made before the desktop answered is still the one in use; its services now pass
    // calls on to wayland.
    EXPECT_EQ(choice->services->mainDisplayID(), wayland.system.sim->mainDisplayID());

    DisplayBackend backend{choice->services, choice->runtime, wayland.system.waiter};
    DisplayError code;
    auto handle = QVDVirtualDisplayHandle::createWithName(backend, "Quelna Extended", 1280, 800,
                                                          true, 60, 1, "right", &code);
    ASSERT_TRUE(handle) << code.value_or("no code");
    EXPECT_EQ(wayland.system.sim->virtualDisplayCount(), 1u) << "not made on the desktop";

    // Stopped before the counts are read, so that neither can change under the checks.
    choice->pending->stop();
    const int tries = wayland.tries;
    EXPECT_EQ(told, 1);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(wayland.tries, tries) << "tried again after it answered";
}

TEST_F(DisplayBackendTableTest, StoppingWhilePendingEndsTheTries) {
    variables = {{"WAYLAND_SOCKET", "w"}};
    std::string error;
    auto choice = choose(&error);
    ASSERT_TRUE(choice && choice->pending);
    for (int i = 0; i < 5000 && wayland.tries < 1; ++i)
        std::this_thread::sleep_for(1ms);
    choice->pending->stop();
    const int tries = wayland.tries;
    // Set only after stopping: one more try would now succeed, raising the count and turning
    // hasStarted true.
    wayland.answers = true;
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(wayland.tries, tries);
    EXPECT_FALSE(choice->pending->hasStarted());
}

TEST_F(DisplayBackendTableTest, ProbeNamesWhatAutoWouldTakeWithoutTheSimulation) {
    std::string why;
    EXPECT_EQ(table().probe(env(), simulation.waiter, &why), std::nullopt);
    EXPECT_EQ(why, "wayland: WAYLAND_SOCKET is not set; x11: X_DISPLAY is not set");
    // SIM_SETTINGS would make choose take the simulation, yet probe still finds nothing. The
    // reasons are written anew on each call, not added to the earlier ones.
    variables = {{"SIM_SETTINGS", "{}"}, {"X_DISPLAY", ":0"}};
    EXPECT_EQ(table().probe(env(), simulation.waiter, &why), std::nullopt);
    EXPECT_EQ(why, "wayland: WAYLAND_SOCKET is not set; x11: x11 did not answer");
    x11.answers = true;
    // The result is the row's name, not the description "x11 (here)" that a started backend
    // carries.
    EXPECT_EQ(table().probe(env(), simulation.waiter, &why), "x11");
}

// --help: one entry for the setting, a line per row in table order, within 79 columns.
TEST_F(DisplayBackendTableTest, HelpAndValuesComeFromTheRows) {
    EXPECT_EQ(table().settingValues(), "auto, wayland, x11 or sim");
    // 21 is the column where the row names start. The help texts start at 30: 21, plus 7 for the
    // longest name, "wayland", plus 2 spaces.
    const std::string help = table().settingHelp(21);
    EXPECT_EQ(help,
              "  QVD_DISPLAY_BACKEND  auto, wayland, x11 or sim:\n"
              "                     auto     the first of wayland or x11 that answers for this\n"
              "                              session (the default); until one does, no virtual\n"
              "                              displays\n"
              "                     wayland  the wayland desktop\n"
              "                     x11      the x11 desktop\n"
              "                     sim      the simulated display system; also auto's choice\n"
              "                              when SIM_SETTINGS is set\n");
    // size() counts bytes, which equals columns here because the text is plain ASCII.
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 79u) << line;
}

}  // namespace
