// The tray item against a private session bus and a host written here: registration,
// properties, the whole menu in each state, clicks from the host, the menu's close, and
// the watcher or the bus going away and coming back.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "ipc/DisplayHelperPortServer.h"
#include "main/VirtualDisplayController.h"
#include "platform/freedesktop/FreedesktopStatusBar.h"
#include "platform/linux/dbus/SessionBus.h"
#include "platform/freedesktop/StatusIconPixmaps.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "support/EngineTestHarness.h"
#include "support/PrivateSessionBus.h"
#include "support/RecordingAppSeams.h"
#include "support/TableCodeSigning.h"
#include "support/TrayTestHost.h"

namespace {

using namespace testsupport;

// The object the host side reads properties from; the menu is a separate object at /MenuBar, which
// the first test checks through the Menu property.
constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";

// One line of the menu as a host shows it: label, enabled, checked, submenu size.
struct Line {
    std::string label;  // "---" for a separator
    bool enabled = true;
    bool checked = false;
    size_t children = 0;
    // Compares all four fields, so a vector of lines is equal only when labels, states and submenu
    // sizes agree in the same order.
    bool operator==(const Line&) const = default;
};

// Lets gtest print lines when a comparison fails; the flags come out as 0 or 1, for example {Quit
// When Quelna Quits, 1, 1, 0}.
std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << "{" << line.label << ", " << line.enabled << ", " << line.checked << ", "
               << line.children << "}";
}

// Property values are compared as printed GVariant text, so a string keeps its single quotes while
// a boolean or a number has none. A property the menu leaves out takes its default: enabled, not
// checked.
Line lineOf(const ReadEntry& entry) {
    Line line;
    // A separator returns early with enabled false, whatever its properties say, so it always
    // equals the "---" lines in the expected menus.
    auto type = entry.properties.find("type");
    if (type != entry.properties.end() && type->second == "'separator'")
        return Line{"---", false, false, 0};
    line.label = entry.label();
    line.enabled = entry.properties.count("enabled") == 0 ||
                   entry.properties.at("enabled") == "true";
    // Only a state of 1 is a check mark; 0, any other value or no toggle-state at all reads as
    // unchecked.
    line.checked = entry.properties.count("toggle-state") &&
                   entry.properties.at("toggle-state") == "1";
    line.children = entry.children.size();
    return line;
}

// Takes the direct children only: a submenu shows up as a count in its parent's line, and its
// entries are compared by calling this again on the parent.
std::vector<Line> linesOf(const ReadEntry& root) {
    std::vector<Line> lines;
    for (const auto& child : root.children)
        lines.push_back(lineOf(child));
    return lines;
}

// Searches depth first and returns the first match, so submenu entries are found too, but the
// root's own label is not looked at. The pointer leads into the tree of `root` and is valid only
// as long as that tree lives.
const ReadEntry* entryLabelled(const ReadEntry& root, const std::string& label) {
    for (const auto& child : root.children) {
        if (child.label() == label)
            return &child;
        if (const ReadEntry* found = entryLabelled(child, label))
            return found;
    }
    return nullptr;
}

// Holds one test's private bus, temporary directory and fakes. A test calls startWatcher(), then
// launch(), which fills in `engine` and `itemName`; the helpers that read the item or its menu
// depend on `itemName`. The last test builds its status bar itself and sets only `itemName`.
class TrayStatusItemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(privateBus.running());
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/qvd-tray-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        runtimeDir = dir;
        ::setenv("XDG_RUNTIME_DIR", dir, 1);
        // The process id separates test processes running at the same time and the counter
        // separates tests within one process, so no two fixtures share a port name: the suffixes
        // run .0, .1 and so on.
        static std::atomic<int> counter{0};
        portName = "R5M8Q2V7KJ.me.vorlend.app.quelna.vd.tray." + std::to_string(::getpid()) +
                   "." + std::to_string(counter++);
        log = std::make_shared<std::vector<std::string>>();
        application = std::make_shared<FakeApplication>(log);
        locale = std::make_shared<FakeLocale>();
        bus = platform::SessionBus::start(privateBus.address(), 0.1);
        ASSERT_TRUE(bus->waitForFirstAttempt(10.0));
        reader = std::make_unique<TrayReader>(privateBus.address());
        ASSERT_TRUE(reader->connected());
        platform::LinuxMachPorts::Options ports;
        ports.namespaceDirectory = runtimeDir;
        // Kept in the fixture so that a test can start a port server of its own on the same ports
        // as the controller, as the second instance test does.
        ipc = {std::make_shared<platform::LinuxMachPorts>(ports),
               std::make_shared<TableCodeSigning>()};
    }

    // Runs even when SetUp stopped at a failed assertion, so members may still be null. The
    // controller and the engine go first, while the bus is still up, and the directory goes last,
    // after everything that may use it.
    void TearDown() override {
        controller.reset();
        engine.reset();
        // Runs what the controller and the engine left on the main queue before the bus is
        // stopped; the second drain does the same for what stopping the bus leaves there.
        platform::drainMainQueue();
        reader.reset();
        watcher.reset();
        // Null when SetUp failed before it reached the bus.
        if (bus)
            bus->stop();
        platform::drainMainQueue();
        std::filesystem::remove_all(runtimeDir);
    }

    // Each call makes a new watcher with an empty list of registrations, so a registration seen
    // afterwards was made to this watcher.
    void startWatcher() {
        watcher = std::make_unique<FakeWatcher>(privateBus.address());
        ASSERT_TRUE(pumpUntil([&] { return watcher->ready(); }));
    }

    // Runs the controller with a real engine, status bar and ports, and fakes for the rest of the
    // desktop. Needs startWatcher() first: without a watcher registered() stays empty and the wait
    // below fails. On success `itemName` is set and the menu can be read.
    void launch() {
        VirtualDisplayController::Environment env;
        // Keeps the engine the controller gets, so that tests can wait on its queue, read its
        // snapshot and call it directly.
        env.makeEngine = [this] {
            engine = VirtualDisplayEngine::create(harness.environment());
            return engine;
        };
        env.application = application;
        // Uses the fixture's bus connection, so the item appears on the private bus where the
        // watcher and the reader look for it.
        env.statusBar = std::make_shared<platform::FreedesktopStatusBar>(
            bus, "me.vorlend.app.quelna.vd", false);
        env.alerts = std::make_shared<FakeAlertPanel>(log);
        env.locale = locale;
        env.runningApplications = std::make_shared<FakeRunningApplications>();
        env.loginItem = std::make_shared<FakeLoginItem>(log);
        env.workspace = std::make_shared<FakeWorkspace>(log);
        env.fileManager = std::make_shared<FakeFileManager>(log);
        env.bundle = std::make_shared<FakeBundle>();
        env.userDefaults = std::make_shared<FakeUserDefaults>(log);
        env.tasks = std::make_shared<FakeTaskFactory>(log);
        env.arguments = {"/opt/bin/quelna-vd"};
        // Not the real process id; the item's bus name is checked against getpid() instead.
        env.processIdentifier = 4242;
        env.portName = portName;
        env.ipc = ipc;
        // An empty optional stands for a service that gave no response.
        env.requestUninstallFromService = [] {
            return std::optional<DisplayHelperIPC::Response>();
        };
        controller = VirtualDisplayController::create(std::move(env));
        application->setDelegate(controller);
        application->run();
        ASSERT_TRUE(pumpUntil([&] { return !registered().empty(); }));
        // The newest registration; back() is valid because the wait above ended with a list that
        // is not empty.
        itemName = registered().back();
        ASSERT_TRUE(pumpUntil([&] { return layout().has_value(); }));
    }

    // Gives an empty list when there is no watcher, so it can be polled at any time, also after
    // watcher.reset().
    std::vector<std::string> registered() {
        return watcher ? watcher->registrations() : std::vector<std::string>{};
    }
    // The pair is the menu's revision and its root entry; it is empty when the menu could not be
    // read.
    std::optional<std::pair<uint32_t, ReadEntry>> layout() { return reader->layout(itemName); }
    // Gives the value as printed GVariant text, so tests expect 'Active' with its quotes but true
    // and 3 without.
    std::string property(const std::string& name) {
        return reader->property(itemName, itemPath, itemInterface, name);
    }
    // Waits until the host's layout satisfies `done`, running the main queue meanwhile.
    template <typename Predicate>
    bool layoutBecomes(Predicate done) {
        return pumpUntil([&] {
            // An empty block run synchronously lets work already on the engine's queue finish
            // before the menu is read. This needs an engine, so launch() must have run; the last
            // test has none and polls layout() itself.
            engine->queue()->sync([] {});
            auto current = layout();
            return current && done(current->second);
        });
    }
    // The item's pixmaps are the drawing of `symbol`, dimmed or not.
    bool iconIs(const std::string& symbol, bool dimmed) {
        // A property that cannot be read gives false and no test failure, so this can be polled
        // with pumpUntil.
        GVariant* pixmaps = reader->propertyValue(itemName, itemPath, itemInterface, "IconPixmap");
        if (!pixmaps)
            return false;
        std::vector<platform::IconPixmap> read;
        for (size_t i = 0; i < g_variant_n_children(pixmaps); ++i) {
            platform::IconPixmap p;
            GVariant* bytes = nullptr;
            // The @ay format hands out a new reference to the byte array, which is released at the
            // end of each round.
            g_variant_get_child(pixmaps, i, "(ii@ay)", &p.width, &p.height, &bytes);
            gsize n = 0;
            const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
            // The array points into the variant's own memory, so the bytes have to be copied
            // before the variant is released.
            p.argb.assign(data, data + n);
            g_variant_unref(bytes);
            read.push_back(std::move(p));
        }
        g_variant_unref(pixmaps);
        // The vectors must match in number and order of sizes as well as in pixels.
        return read == platform::StatusIconPixmaps::draw(symbol, dimmed);
    }
    // Looks the label up in a fresh layout, so the id is current, and reaches submenu entries too.
    // False means the menu could not be read, the label is not there or the event was refused.
    // True means only that the event was accepted: a click on a disabled entry also gives true,
    // though nothing runs.
    bool click(const std::string& label) {
        auto current = layout();
        if (!current)
            return false;
        const ReadEntry* entry = entryLabelled(current->second, label);
        return entry && reader->event(itemName, entry->id, "clicked");
    }

    // Members are destroyed in reverse order, so the bus, declared first, outlives everything that
    // connects to it.
    PrivateSessionBus privateBus;
    std::string runtimeDir;
    std::string portName;
    CallLog log;
    // Gives the engine its environment, so it is declared before the engine and outlives it.
    EngineTestHarness harness;
    std::shared_ptr<FakeApplication> application;
    std::shared_ptr<FakeLocale> locale;
    std::shared_ptr<platform::SessionBus> bus;
    std::unique_ptr<TrayReader> reader;
    std::unique_ptr<FakeWatcher> watcher;
    std::shared_ptr<VirtualDisplayController> controller;
    std::shared_ptr<VirtualDisplayEngine> engine;
    // The item's bus name from its latest registration; it has to be read again after the item
    // registers on a new bus.
    std::string itemName;
    IpcServices ipc;
};

// The tests copy this menu and change single lines by index: 1 is the status, 4 the 1440×900
// preset, 7 Disable and 8 the position submenu. A line added or moved here shifts those indexes,
// and the 16 used as the size in the Chinese test.
const std::vector<Line> englishIdle{
    {"Quelna Virtual Display 9.9.9-test", false, false, 0},
    {"Status: Ready (Waiting or select preset)", false, false, 0},
    {"---", false, false, 0},
    {"Enable Virtual Display · 1400×1000 (Tablet/Fold HiDPI)", true, false, 0},
    {"Enable Virtual Display · 1440×900 (16:10 HiDPI)", true, false, 0},
    {"Enable Virtual Display · 1280×720 (16:9 HiDPI)", true, false, 0},
    {"Enable Virtual Display · 1280×592 (Phone Wide HiDPI)", true, false, 0},
    {"Disable Virtual Display", false, false, 0},
    {"Position Relative to Main Display", true, false, 4},
    {"---", false, false, 0},
    {"Launch at Login", true, false, 0},
    {"Quit When Quelna Quits", true, true, 0},
    {"Open Displays Settings…", true, false, 0},
    {"---", false, false, 0},
    {"Uninstall Quelna Virtual Display…", true, false, 0},
    {"Quit Quelna Virtual Display", true, false, 0},
};

TEST_F(TrayStatusItemTest, RegistersWithTheWatcherAndShowsItsProperties) {
    startWatcher();
    launch();
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // number after the process id open.
    EXPECT_EQ(itemName.rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0),
              0u);
    EXPECT_EQ(property("Category"), "'ApplicationStatus'");
    EXPECT_EQ(property("Id"), "'me.vorlend.app.quelna.vd'");
    EXPECT_EQ(property("Title"), "'Quelna Virtual Display'");
    // No display: the button appears disabled by its dimmed icon, but stays Active, since
    // hosts hide Passive items.
    EXPECT_EQ(property("Status"), "'Active'");
    // With no icon name a host has to draw the pixmaps, which are checked below.
    EXPECT_EQ(property("IconName"), "''");
    EXPECT_EQ(property("ItemIsMenu"), "true");
    EXPECT_EQ(property("Menu"), "'/MenuBar'");
    EXPECT_EQ(property("AttentionIconName"), "''");
    // The tooltip is a structure, so its printed text is searched for the quoted status line.
    EXPECT_NE(property("ToolTip").find("'Status: Ready (Waiting or select preset)'"),
              std::string::npos);
    EXPECT_EQ(reader->property(itemName, "/MenuBar", "com.canonical.dbusmenu", "Version"),
              "3");

    // The pixmaps are ours: one per size, ARGB32 in network byte order, dimmed while disabled.
    GVariant* pixmaps = reader->propertyValue(itemName, itemPath, itemInterface, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    const auto expected = platform::StatusIconPixmaps::draw("display", true);
    // Has to be fatal, because the loop uses one index for both lists.
    ASSERT_EQ(g_variant_n_children(pixmaps), expected.size());
    // Compares field by field, so a failure tells whether a width, a height or the pixels differ,
    // where iconIs() gives only yes or no.
    for (size_t i = 0; i < expected.size(); ++i) {
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        EXPECT_EQ(w, expected[i].width);
        EXPECT_EQ(h, expected[i].height);
        EXPECT_EQ(std::vector<uint8_t>(data, data + n), expected[i].argb);
        g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);
}

// One run through idle, preset on, position changed and display off; each step starts from the
// state the step before it left.
TEST_F(TrayStatusItemTest, ExportsTheWholeMenuInEachState) {
    startWatcher();
    launch();
    // Display off.
    ASSERT_TRUE(layoutBecomes([](const ReadEntry& root) { return linesOf(root) == englishIdle; }))
        << ::testing::PrintToString(linesOf(layout()->second));
    // Kept in a variable because `position` points into it; a pointer into a temporary layout
    // would dangle.
    const auto idle = layout();
    const ReadEntry* position = entryLabelled(idle->second, "Position Relative to Main Display");
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(position->properties.at("children-display"), "'submenu'");
    const std::vector<Line> positions{{"Below Main Display", true, false, 0},
                                      {"Right of Main Display", true, true, 0},
                                      {"Left of Main Display", true, false, 0},
                                      {"Above Main Display", true, false, 0}};
    EXPECT_EQ(linesOf(*position), positions);

    // A preset on, chosen from the host: checked, Disable enabled, the status line follows.
    const uint32_t before = layout()->first;
    ASSERT_TRUE(click("Enable Virtual Display · 1440×900 (16:10 HiDPI)"));
    ASSERT_TRUE(layoutBecomes([](const ReadEntry& root) {
        return linesOf(root)[1].label == "Active: 1440×900 HiDPI (Standalone)";
    }));
    auto on = layout();
    EXPECT_GT(on->first, before);
    std::vector<Line> expected = englishIdle;
    expected[1].label = "Active: 1440×900 HiDPI (Standalone)";
    expected[4].checked = true;
    expected[7].enabled = true;
    EXPECT_EQ(linesOf(on->second), expected);
    // Polled by itself, since a changed menu does not prove that the icon has changed as well.
    EXPECT_TRUE(pumpUntil([&] { return iconIs("display.2", false); }));

    // A position chosen from the submenu.
    ASSERT_TRUE(click("Above Main Display"));
    // Entry 3 is Above and entry 1 is Right, the default: the check mark must have moved, not just
    // been added.
    ASSERT_TRUE(layoutBecomes([](const ReadEntry& root) {
        const ReadEntry* p = entryLabelled(root, "Position Relative to Main Display");
        return p && lineOf(p->children[3]).checked && !lineOf(p->children[1]).checked;
    }));

    // Disable from the host: back to the idle menu, Above kept.
    ASSERT_TRUE(click("Disable Virtual Display"));
    ASSERT_TRUE(layoutBecomes([](const ReadEntry& root) {
        return linesOf(root)[1].label == "Status: Ready (Waiting or select preset)";
    }));
    EXPECT_TRUE(pumpUntil([&] { return iconIs("display", true); }));
}

TEST_F(TrayStatusItemTest, ASecondInstanceShowsThePortNotice) {
    // Another instance holds the port.
    DisplayHelperPortServer other(ipc, portName, true,
                                  [](DisplayHelperIPC::Request) { return DisplayHelperIPC::Response{}; });
    // The port is taken before launch(), so the controller finds it in use when it starts.
    ASSERT_TRUE(other.start());
    startWatcher();
    launch();
    // The idle menu has 16 lines, and the notice makes 17.
    ASSERT_TRUE(layoutBecomes([](const ReadEntry& root) {
        return linesOf(root).size() == englishIdle.size() + 1;
    }));
    std::vector<Line> expected = englishIdle;
    // The notice goes in at index 2, after the status line, and pushes the first separator to
    // index 3.
    expected.insert(expected.begin() + 2, Line{"Notice: IPC port already bound", false, false, 0});
    EXPECT_EQ(linesOf(layout()->second), expected);
    other.stop();
}

TEST_F(TrayStatusItemTest, ChineseTextsAreExportedAsTheyAre) {
    // Set before launch(), so the controller starts with this language.
    locale->languages = {"zh-Hans"};
    startWatcher();
    launch();
    // Makes sure the indexes up to 15 used below exist.
    ASSERT_TRUE(layoutBecomes([](const ReadEntry& root) { return root.children.size() >= 16; }));
    const auto lines = linesOf(layout()->second);
    EXPECT_EQ(lines[0].label, "奎纳虚拟显示器 9.9.9-test");
    EXPECT_EQ(lines[1].label, "状态：已就绪（等待副屏请求或手动开启）");
    EXPECT_EQ(lines[3].label, "开启虚拟屏幕 · 1400×1000 (平板/折叠屏 HiDPI)");
    EXPECT_EQ(lines[8].label, "副屏相对主屏位置");
    EXPECT_EQ(lines[14].label, "卸载奎纳虚拟显示器…");
    EXPECT_EQ(lines[15].label, "退出奎纳虚拟显示器");
    // The title is a text of its own and not the menu's header without the version.
    EXPECT_EQ(property("Title"), "'奎纳虚拟屏幕组件'");
}

TEST_F(TrayStatusItemTest, ClicksOnWhatCannotBeChosenDoNothing) {
    startWatcher();
    launch();
    ASSERT_TRUE(layoutBecomes([](const ReadEntry& root) { return linesOf(root) == englishIdle; }));
    const uint32_t revision = layout()->first;
    // The header and the disabled Disable item: nothing runs.
    ASSERT_TRUE(click("Quelna Virtual Display 9.9.9-test"));
    ASSERT_TRUE(click("Disable Virtual Display"));
    // An id no menu has: refused.
    EXPECT_FALSE(reader->event(itemName, 999999, "clicked"));
    // The first drain runs what the clicks posted, the sync waits for work that this gave the
    // engine, and the second drain runs what the engine posted back. Without all three a late
    // effect could come after the checks and go unseen.
    platform::drainMainQueue();
    engine->queue()->sync([] {});
    platform::drainMainQueue();
    EXPECT_FALSE(engine->snapshotForMenu().hasDisplay);
    EXPECT_EQ(linesOf(layout()->second), englishIdle);
    // Exporting the same menu again is allowed, so the revision may rise, but the lines must stay
    // the same.
    EXPECT_GE(layout()->first, revision);
}

TEST_F(TrayStatusItemTest, RegistersAgainWhenTheWatcherComesBack) {
    startWatcher();
    launch();
    watcher.reset();
    // No watcher for a while: the helper goes on serving.
    platform::drainMainQueue(0.1);
    EXPECT_FALSE(engine->snapshotForMenu().hasDisplay);
    startWatcher();
    // The new watcher began with an empty list, so one entry means the item registered again by
    // itself, exactly once and under its old name.
    EXPECT_TRUE(pumpUntil([&] { return registered().size() == 1 && registered()[0] == itemName; }));
}

TEST_F(TrayStatusItemTest, SurvivesTheBusGoingAwayAndRegistersOnTheNewOne) {
    startWatcher();
    launch();
    // The watcher and the reader belong to the old bus, so both are dropped before it stops and
    // made anew after the restart.
    watcher.reset();
    reader.reset();
    privateBus.stop();
    // The bus is gone: the helper still runs its menu actions and its engine.
    EXPECT_TRUE(pumpUntil([&] { return !bus->isConnected(); }));
    // Called on the engine directly, since no host is left to click the menu.
    engine->enableManualPreset(1280, 720);
    engine->queue()->sync([] {});
    platform::drainMainQueue(0.2);
    EXPECT_TRUE(engine->snapshotForMenu().hasDisplay);

    // The fixture's own SessionBus is not made again: it has to find the restarted bus by itself
    // for the registration below to arrive.
    ASSERT_TRUE(privateBus.restart());
    reader = std::make_unique<TrayReader>(privateBus.address());
    startWatcher();
    ASSERT_TRUE(pumpUntil([&] { return !registered().empty(); }));
    itemName = registered().back();
    // The new host sees the current state.
    ASSERT_TRUE(layoutBecomes([](const ReadEntry& root) {
        // The size check comes first because a menu read early may not have a second line yet.
        return linesOf(root).size() > 1 &&
               linesOf(root)[1].label == "Active: 1280×720 HiDPI (Standalone)";
    }));
    EXPECT_TRUE(iconIs("display.2", false));
}

// The button on its own: a menu of our making, and its delegate.
class RecordingDelegate final : public platform::MenuDelegate {
  public:
    void menuDidClose(platform::Menu&) override { ++closed; }
    int closed = 0;
};

// Uses the status bar without a controller or an engine, so each popUpMenu call and each close can
// be counted exactly.
TEST_F(TrayStatusItemTest, TellsTheDelegateOnceWhenTheMenuCloses) {
    startWatcher();
    platform::FreedesktopStatusBar statusBar(bus, "test.item", false);
    auto item = statusBar.statusItemWithLength(-1);
    auto button = item->button();
    ASSERT_NE(button, nullptr);
    auto delegate = std::make_shared<RecordingDelegate>();
    std::vector<std::string> chosen;
    // Every call makes a new Menu object, so two menus with the same title are equal in content
    // but not the same object.
    auto makeMenu = [&](std::string title = "First_Entry") {
        auto menu = std::make_shared<platform::Menu>();
        platform::MenuItem a;
        a.title = std::move(title);
        a.action = [&](const platform::MenuItem& i) { chosen.push_back(i.title); };
        menu->addItem(a);
        menu->addItem(platform::MenuItem::separatorItem());
        menu->setDelegate(delegate);
        return menu;
    };
    // Nothing in this test calls the action itself; the two children waited for below show that it
    // was run to fill the menu.
    button->setAction([&] { button->popUpMenu(makeMenu(), std::nullopt, {}); });
    ASSERT_TRUE(pumpUntil([&] { return !registered().empty(); }));
    itemName = registered().back();
    ASSERT_TRUE(pumpUntil([&] { return layout() && layout()->second.children.size() == 2; }));
    // Underscores reach the host escaped, so they are not taken for mnemonics.
    EXPECT_EQ(layout()->second.children[0].properties.at("label"), "'First__Entry'");

    // The host closes it: reported once, even when it says so twice.
    ASSERT_TRUE(reader->event(itemName, 0, "closed"));
    ASSERT_TRUE(reader->event(itemName, 0, "closed"));
    ASSERT_TRUE(pumpUntil([&] { return delegate->closed == 1; }));
    // Gives a second report time to arrive, so that the count of 1 below means something.
    platform::drainMainQueue(0.05);
    EXPECT_EQ(delegate->closed, 1);

    // A click after the host closed it still runs the entry (hosts close before clicking).
    const int32_t first = layout()->second.children[0].id;
    ASSERT_TRUE(reader->event(itemName, first, "clicked"));
    ASSERT_TRUE(pumpUntil([&] { return chosen.size() == 1; }));
    // The action gets the title as it was set, with one underscore, not the escaped label.
    EXPECT_EQ(chosen[0], "First_Entry");

    // A menu that reads the same keeps the exported one (same ids, same revision) and
    // counts as closed at once.
    const uint32_t revision = layout()->first;
    button->popUpMenu(makeMenu(), std::nullopt, {});
    // Checked before any draining: the count goes from 1 to 2 within the popUpMenu call itself.
    EXPECT_EQ(delegate->closed, 2);
    platform::drainMainQueue(0.05);
    EXPECT_EQ(layout()->first, revision);
    EXPECT_EQ(layout()->second.children[0].id, first);

    // A different one replaces it; the open one is closed first, and a click meant for the
    // replaced one does nothing.
    button->popUpMenu(makeMenu("Second"), std::nullopt, {});
    button->popUpMenu(makeMenu("Third"), std::nullopt, {});
    // The menu that read the same was already counted as closed, so Second adds nothing when it
    // goes up; Third closes Second, which makes 3, and Third itself stays open.
    EXPECT_EQ(delegate->closed, 3);
    ASSERT_TRUE(pumpUntil([&] { return layout()->second.children[0].label() == "Third"; }));
    EXPECT_GT(layout()->first, revision);
    ASSERT_TRUE(reader->event(itemName, 0, "opened"));
    // The old id is refused, which shows that the new menu did not take over the ids of the one it
    // replaced.
    EXPECT_FALSE(reader->event(itemName, first, "clicked"));
    platform::drainMainQueue(0.05);
    EXPECT_EQ(chosen.size(), 1u);
    // The item and the button go while the status bar, the delegate and `chosen` still exist, and
    // the drain runs what is left, because the actions hold references to these locals.
    item.reset();
    button.reset();
    platform::drainMainQueue(0.05);
}

}  // namespace
