// What any client of the session bus can ask of the tray item, at the sizes a hostile one
// picks: a burst of pop-up calls shows the menu once and leaves a click to come through at
// once, swaynag bars are not started over for the same menu, and property queries with
// huge or repeated lists are answered by the set of names, each node once, or refused.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/freedesktop/StatusNotifierItem.h"
#include "platform/freedesktop/SwaynagMenuPresenter.h"
#include "platform/linux/dbus/SessionBus.h"
#include "support/PrivateSessionBus.h"
#include "support/TrayTestHost.h"

namespace {

using namespace testsupport;
// Sends the tray item and the swaynag presenter repeated and oversized requests and checks how
// much comes of them. The fixture puts an item with a three-entry menu on a private bus and
// records what its handlers receive; the bus tests call it from client connections and pump the
// main queue until the effect is seen. Property replies and refusals are flattened into one
// string, so a table of cases can compare them. The presenter test needs no bus: a shell script
// run as swaynag logs its start, and the number of log lines tells how many bars were launched.
constexpr const char* menuInterface = "com.canonical.dbusmenu";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";

class HostileMenuCallsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(privateBus.running());
        bus = platform::SessionBus::start(privateBus.address(), 0.1);
        ASSERT_TRUE(bus->waitForFirstAttempt(10.0));
        platform::StatusNotifierItem::Handlers handlers;
        // Both handlers raise the same counter, so the burst test counts a pop-up whichever method
        // asked for it.
        handlers.contextMenu = [this](int, int) { ++popUps; };
        handlers.activate = [this](int, int) { ++popUps; };
        handlers.menuEvent = [this](int32_t id, const std::string& eventId) {
            clicks.push_back(std::to_string(id) + " " + eventId);
        };
        item = platform::StatusNotifierItem::create(bus, "hostile-test", handlers);
        platform::DBusMenuLayout layout;
        for (int32_t id = 1; id <= 3; ++id) {
            auto& node = layout.add(0, id);
            node.label = "Entry " + std::to_string(id);
            // Entry 2 alone is checked, which is why the property test expects the toggle
            // properties on it.
            node.checked = id == 2;
        }
        item->setMenu(std::move(layout));
        host = std::make_unique<TrayReader>(privateBus.address());
        ASSERT_TRUE(host->connected());
        static const gchar* const allNames[] = {nullptr};
        // The item may not be on the bus yet, so GetLayout is repeated until it replies. Parent 0
        // with depth -1 asks for the whole tree, and the empty name list for all properties. After
        // this a test can call the item at once.
        ASSERT_TRUE(pumpUntil([&] {
            GVariant* reply = host->call(item->busName(), platform::StatusNotifierItem::menuPath,
                                         menuInterface, "GetLayout",
                                         g_variant_new("(ii^as)", 0, -1, allNames));
            if (reply)
                g_variant_unref(reply);
            return reply != nullptr;
        }));
    }
    void TearDown() override {
        host.reset();
        // The handlers capture the fixture, and popUps and clicks are declared after item, so they
        // would be destroyed before it. Resetting the item here lets it go while both still exist.
        item.reset();
        // TearDown also runs when an assertion in SetUp failed, and bus may then still be null.
        if (bus)
            bus->stop();
        platform::drainMainQueue();
    }

    // GetGroupProperties as (id, property names) pairs, or the error's text.
    std::string groupProperties(const std::vector<int32_t>& ids,
                                const std::vector<std::string>& names) {
        GVariantBuilder idList, nameList;
        // The array types are given outright because an empty vector adds no element from which
        // GLib could infer one.
        g_variant_builder_init(&idList, G_VARIANT_TYPE("ai"));
        for (int32_t id : ids)
            g_variant_builder_add(&idList, "i", id);
        g_variant_builder_init(&nameList, G_VARIANT_TYPE("as"));
        for (const std::string& name : names)
            g_variant_builder_add(&nameList, "s", name.c_str());
        GVariant* reply = host->call(item->busName(), platform::StatusNotifierItem::menuPath,
                                     menuInterface, "GetGroupProperties",
                                     g_variant_new("(aias)", &idList, &nameList));
        if (!reply)
            return "error: " + host->lastError;
        std::string out;
        GVariant* list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            gint32 id = 0;
            GVariant* properties = nullptr;
            // The "@" format hands out a new reference to the dictionary, released at the end of
            // the round.
            g_variant_get_child(list, i, "(i@a{sv})", &id, &properties);
            out += std::to_string(id) + ":";
            GVariantIter iter;
            g_variant_iter_init(&iter, properties);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            // The key is borrowed from the dictionary and must not be freed, while the value is a
            // new reference and must be.
            while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
                // Names are appended in the order they were sent, so the expected strings fix that
                // order too. A node without matching properties gives "1:;".
                out += std::string(" ") + key;
                g_variant_unref(value);
            }
            out += ";";
            g_variant_unref(properties);
        }
        g_variant_unref(list);
        g_variant_unref(reply);
        return out;
    }

    PrivateSessionBus privateBus;
    std::shared_ptr<platform::SessionBus> bus;
    std::shared_ptr<platform::StatusNotifierItem> item;
    std::unique_ptr<TrayReader> host;
    int popUps = 0;
    std::vector<std::string> clicks;
};

TEST_F(HostileMenuCallsTest, ABurstOfPopUpCallsShowsTheMenuOnceAndAClickComesThrough) {
    // Another client of the bus calls ContextMenu and Activate as fast as it can, without
    // waiting for answers; the bus keeps the calls of one client in order.
    GDBusConnection* connection = nullptr;
    {
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            privateBus.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(connection, nullptr) << (error ? error->message : "");
        // With exit-on-close set, GLib raises SIGTERM when the connection drops, which would end
        // the test program.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
    constexpr int kCalls = 5000;
    for (int i = 0; i < kCalls; ++i) {
        // Without a callback GLib marks the call as expecting no reply, so the loop does not wait.
        // Even numbers call ContextMenu and odd ones Activate, 2500 of each.
        g_dbus_connection_call(connection, item->busName().c_str(),
                               platform::StatusNotifierItem::itemPath, itemInterface,
                               i % 2 ? "Activate" : "ContextMenu", g_variant_new("(ii)", i, i),
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                               nullptr);
    }
    // Answered after every call before it: the item has taken them all by then.
    GVariant* last = g_dbus_connection_call_sync(
        connection, item->busName().c_str(), platform::StatusNotifierItem::menuPath,
        menuInterface, "Event", g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 60000, nullptr, nullptr);
    ASSERT_NE(last, nullptr);
    g_variant_unref(last);
    g_object_unref(connection);

    ASSERT_TRUE(pumpUntil([&] { return !clicks.empty(); }));
    EXPECT_EQ(clicks, std::vector<std::string>{"2 clicked"});
    // The pop-ups waiting when the click came were one, whatever the burst's size.
    EXPECT_LE(popUps, 2) << "of " << kCalls << " calls";
    // The lower bound matters as well: an item that dropped the whole burst would meet the upper
    // one.
    EXPECT_GE(popUps, 1);

    // Once shown, the next call pops the menu up again.
    const int before = popUps;
    GVariant* again = host->call(item->busName(), platform::StatusNotifierItem::itemPath,
                                 itemInterface, "ContextMenu", g_variant_new("(ii)", 0, 0));
    ASSERT_NE(again, nullptr);
    g_variant_unref(again);
    // The count must rise by one, so merging waiting calls must not swallow a call made after the
    // menu was shown.
    EXPECT_TRUE(pumpUntil([&] { return popUps == before + 1; }));
}

TEST_F(HostileMenuCallsTest, GroupPropertiesCompareNamesAsASetAndGiveEachNodeOnce) {
    struct Case {
        const char* what;
        std::vector<int32_t> ids;
        std::vector<std::string> names;
        std::string expected;
    };
    // With id 1 added this makes 1001 ids, which is still accepted. The expected "2: label;1:
    // label;" keeps the order in which ids were first asked for.
    std::vector<int32_t> repeated(1000, 2);
    repeated.push_back(1);
    std::vector<std::string> manyNames;
    for (int i = 0; i < 1000; ++i)
        manyNames.push_back("no-such-property-" + std::to_string(i));
    std::vector<std::string> manyWithLabel = manyNames;
    manyWithLabel.push_back("label");
    // Lists of 1001 are answered and lists of 1025 refused. The length counts as sent: with
    // duplicates dropped first, these ids would shrink to one node and be answered.
    std::vector<int32_t> tooManyIds(1025, 1);
    std::vector<std::string> tooManyNames(1025, "label");
    // An empty name list means all properties, but a list in which no name matches means none, so
    // the node still comes, as "1:;".
    const Case cases[] = {
        {"one node, all properties", {2}, {}, "2: label enabled toggle-type toggle-state;"},
        {"asked names only", {1, 3}, {"label"}, "1: label;3: label;"},
        {"unknown ids left out", {7, 1}, {"enabled"}, "1: enabled;"},
        {"a node asked for again and again comes once", repeated, {"label"}, "2: label;1: label;"},
        {"names no node has count for nothing", {1}, manyNames, "1:;"},
        {"a known name among many", {3}, manyWithLabel, "3: label;"},
        {"too many ids", tooManyIds, {"label"}, "error: GDBus.Error:org.freedesktop.DBus.Error.LimitsExceeded: list too long"},
        {"too many names", {1}, tooManyNames, "error: GDBus.Error:org.freedesktop.DBus.Error.LimitsExceeded: list too long"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(groupProperties(c.ids, c.names), c.expected) << c.what;
    }
    // The item still answers after the refusals.
    EXPECT_EQ(groupProperties({1}, {"label"}), "1: label;");
}

// Started once per menu line; each prints the mark the presenter waits for.
std::string fakeSwaynag(const std::string& dir, const std::string& log) {
    const std::string path = dir + "/swaynag";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // can be run. Appending to the log lets several bars add a line each, and exec keeps sleep
    // under the pid the presenter started.
    std::ofstream(path) << "#!/bin/sh\necho started >> '" << log
                        << "'\necho 'Surface enter' >&2\nexec sleep 30\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// A file that does not exist yet counts as zero lines, so the log can be polled before a bar has
// started.
size_t linesIn(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

TEST(SwaynagPresenterRepeatTest, TheSameMenuAskedForAgainKeepsItsBars) {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/qvd-swaynag-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string log = dir + "/started";
    {
        // The presenter lives in an inner scope, so it is gone before the folder with its script
        // is removed.
        platform::SwaynagMenuPresenter presenter(fakeSwaynag(dir, log));
        // The title has no id to choose but still gets a bar, so three rows mean three pids and
        // three log lines.
        const std::vector<platform::SwaynagMenuPresenter::Row> rows{
            {"Entry 1", 1}, {"Entry 2", 2}, {"Title", std::nullopt}};
        std::vector<std::optional<int32_t>> outcomes;
        auto done = [&](std::optional<int32_t> chosen) { outcomes.push_back(chosen); };
        ASSERT_TRUE(presenter.present(rows, done));
        // A bar's pid comes before its program has run; its line in the log comes after.
        EXPECT_TRUE(pumpUntil(
            [&] { return presenter.pids().size() == rows.size() && linesIn(log) == rows.size(); }));
        const std::vector<pid_t> shown = presenter.pids();
        // The short drain in each round gives a wrongly restarted bar time to show up; 50 rounds
        // of 0.01 make about half a second.
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(presenter.present(rows, done));
            platform::drainMainQueue(0.01);
        }
        EXPECT_EQ(presenter.pids(), shown);
        // Equal pids show that the bars were kept; the log would also reveal a bar that was
        // started and ended in between.
        EXPECT_EQ(linesIn(log), rows.size());

        // Another menu does replace it.
        ASSERT_TRUE(presenter.present({{"Other", 5}}, done));
        // The log is never cleared, so the three earlier lines still count and one new bar makes
        // four.
        EXPECT_TRUE(pumpUntil([&] { return linesIn(log) == rows.size() + 1; }));
        EXPECT_EQ(presenter.pids().size(), 1u);
        presenter.dismiss();
        // Checked without pumping the main queue: dismiss must have emptied the list by the time
        // it returns.
        EXPECT_TRUE(presenter.pids().empty());
        EXPECT_TRUE(outcomes.empty()) << "a replaced or dismissed menu chooses nothing";
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
