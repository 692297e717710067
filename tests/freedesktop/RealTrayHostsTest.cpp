// The helper's tray item on hosts no one here wrote, in a headless sway started by the
// test: swaybar (its own StatusNotifierWatcher, no dbusmenu: the menu comes as swaynag
// bars), waybar (draws the dbusmenu) and mako (notifications with actions). Clicks and keys
// go through wayvnc's virtual pointer and keyboard; what the person would see is read back
// with grim. Set QVD_TRAY_CAPTURES to a folder to keep the pictures (scripts/tray-captures).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/HeadlessSway.h"
#include "support/PrivateSessionBus.h"
#include "support/RunProcess.h"
#include "support/TrayTestHost.h"
#include "support/VncPointer.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr int barHeight = 30;

struct Region {
    int64_t x, y, width, height;
};

// Pixels this bright in all channels: our icon's strokes (dimmed or not) on a dark bar.
int brightPixels(const PpmImage& image, Region r) {
    int count = 0;
    for (int64_t y = r.y; y < r.y + r.height && y < image.height; ++y) {
        for (int64_t x = r.x; x < r.x + r.width && x < image.width; ++x) {
            const size_t i = static_cast<size_t>((y * image.width + x) * 3);
            const auto* p = reinterpret_cast<const unsigned char*>(image.pixels.data() + i);
            if (p[0] >= 90 && p[1] >= 90 && p[2] >= 90)
                ++count;
        }
    }
    return count;
}

std::string regionBytes(const PpmImage& image, Region r) {
    std::string out;
    for (int64_t y = r.y; y < r.y + r.height; ++y)
        out += image.pixels.substr(static_cast<size_t>((y * image.width + r.x) * 3),
                                   static_cast<size_t>(r.width * 3));
    return out;
}

bool pixelIs(const PpmImage& image, int64_t x, int64_t y, uint32_t rgb) {
    const size_t i = static_cast<size_t>((y * image.width + x) * 3);
    const auto* p = reinterpret_cast<const unsigned char*>(image.pixels.data() + i);
    return p[0] == (rgb >> 16 & 0xff) && p[1] == (rgb >> 8 & 0xff) && p[2] == (rgb & 0xff);
}

// The swaynag bars stacked from the top: each ends in a line of its bottom-border colour.
std::vector<int64_t> swaynagRowCentres(const PpmImage& image) {
    std::vector<int64_t> centres;
    int64_t top = 0;
    for (int64_t y = 0; y < image.height; ++y) {
        if (pixelIs(image, 5, y, 0x444444)) {
            if (y - top > 8)
                centres.push_back((top + y) / 2);
            top = y + 1;
        } else if (!pixelIs(image, 5, y, 0x2b2b2b)) {
            break;
        }
    }
    return centres;
}

// The inside heights of mako's boxes (its own colours: #285577 inside a #4c7899 border,
// 300 px wide, 10 px from the right edge), top to bottom, read down a column of padding.
std::vector<int64_t> makoBoxHeights(const PpmImage& image) {
    const int64_t column = image.width - 10 - 300 + 4;
    std::vector<int64_t> heights;
    int64_t run = 0;
    for (int64_t y = 0; y < image.height; ++y) {
        if (pixelIs(image, column, y, 0x285577)) {
            ++run;
        } else if (run > 0) {
            heights.push_back(run);
            run = 0;
        }
    }
    return heights;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A menu drawn by GTK (waybar's): the box of its white panel inside `r`, and the centre of
// each line of text in it, top to bottom. Separators are light grey, so they are no lines.
struct DrawnMenu {
    int64_t left = 0, top = 0, right = -1, bottom = -1;
    std::vector<int64_t> lines;
};

DrawnMenu drawnMenu(const PpmImage& image, Region r) {
    DrawnMenu menu{r.x + r.width, r.y + r.height, -1, -1, {}};
    auto at = [&](int64_t x, int64_t y) {
        return reinterpret_cast<const unsigned char*>(image.pixels.data() +
                                                      static_cast<size_t>((y * image.width + x) * 3));
    };
    for (int64_t y = r.y; y < r.y + r.height; ++y) {
        for (int64_t x = r.x; x < r.x + r.width; ++x) {
            const auto* p = at(x, y);
            if (p[0] == 255 && p[1] == 255 && p[2] == 255) {
                menu.left = std::min(menu.left, x);
                menu.right = std::max(menu.right, x);
                menu.top = std::min(menu.top, y);
                menu.bottom = std::max(menu.bottom, y);
            }
        }
    }
    if (menu.right - menu.left < 100 || menu.bottom - menu.top < 100)
        return DrawnMenu{};
    int64_t start = -1;
    for (int64_t y = menu.top; y <= menu.bottom + 1; ++y) {
        bool ink = false;
        for (int64_t x = menu.left + 20; y <= menu.bottom && x < menu.right - 20 && !ink; ++x) {
            const auto* p = at(x, y);
            ink = p[0] < 170 && p[1] < 170 && p[2] < 170;
        }
        if (ink && start < 0)
            start = y;
        if (!ink && start >= 0) {
            menu.lines.push_back((start + y - 1) / 2);
            start = -1;
        }
    }
    return menu;
}

class RealTrayHostsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus.running());
        char dir[] = "/tmp/qvd-hosts-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root = dir;
        std::filesystem::create_directories(root + "/helper-run");
        std::filesystem::permissions(root + "/helper-run", std::filesystem::perms::owner_all);
        // Children started from here (sway and its bar among them) find the private bus.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        reader = std::make_unique<TrayReader>(bus.address());
        ASSERT_TRUE(reader->connected());
        if (const char* keep = std::getenv("QVD_TRAY_CAPTURES"))
            captures = keep;
    }
    void TearDown() override {
        // Clients first, then the compositor, and the bus last (swaybar spins without it).
        helper.reset();
        mako.reset();
        waybar.reset();
        wayvnc.reset();
        pointer.reset();
        sway.reset();
        reader.reset();
        bus.stop();
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    void startSway(bool withSwaybar) {
        HeadlessSwayOptions options;
        if (withSwaybar) {
            options.extraConfig = {"bar {", "  position top", "  height " + std::to_string(barHeight),
                                   "  tray_output *", "  tray_padding 3", "}"};
        }
        std::string why;
        sway = HeadlessSway::start(options, &why);
        ASSERT_NE(sway, nullptr) << why;
        output = sway->output("HEADLESS-1").value_or(SwayOutputState{});
        ASSERT_GT(output.width, 0);
    }
    std::vector<std::pair<std::string, std::string>> clientEnvironment() const {
        return {{"XDG_RUNTIME_DIR", sway->runtimeDir()},
                {"WAYLAND_DISPLAY", "wayland-1"},
                {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                {"HOME", root}};
    }
    void startPointer() {
        const int port = VncPointer::freePort();
        SpawnOptions options;
        options.extraEnv = clientEnvironment();
        wayvnc = SpawnedProcess::start({"wayvnc", "127.0.0.1", std::to_string(port)}, options);
        ASSERT_NE(wayvnc, nullptr);
        pointer = std::make_unique<VncPointer>();
        ASSERT_TRUE(pointer->connect(port));
    }
    // waybar with a tray at the bottom and mako, both serving on the bus.
    void startWaybarAndMako() {
        std::ofstream(root + "/waybar.json")
            << R"({"layer":"top","position":"bottom","height":30,"modules-right":["tray"],)"
            << R"("tray":{"icon-size":22,"spacing":4}})";
        std::ofstream(root + "/waybar.css")
            << "* { font-family: sans-serif; font-size: 13px; }\n"
            << "window#waybar { background: #202020; }\n";
        SpawnOptions options;
        options.extraEnv = clientEnvironment();
        options.stderrPath = root + "/waybar.err";
        waybar = SpawnedProcess::start(
            {"waybar", "-c", root + "/waybar.json", "-s", root + "/waybar.css"}, options);
        ASSERT_NE(waybar, nullptr);
        // mako as installed: no configuration file of its own.
        options.stderrPath = root + "/mako.err";
        mako = SpawnedProcess::start({"mako"}, options);
        ASSERT_NE(mako, nullptr);
        // waybar brings its own watcher.
        ASSERT_TRUE(within(15s, [&] { return nameOwned("org.kde.StatusNotifierWatcher"); }));
        ASSERT_TRUE(within(15s, [&] { return nameOwned("org.freedesktop.Notifications"); }));
    }
    void startHelper() {
        SpawnOptions options;
        options.extraEnv = {{"XDG_RUNTIME_DIR", root + "/helper-run"},
                            {"HOME", root},
                            {"WAYLAND_DISPLAY", sway->runtimeDir() + "/wayland-1"},
                            {"SWAYSOCK", sway->swaySocket()},
                            {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                            {"QVD_STATUS_ITEM", "tray"},
                            {"LANGUAGE", "en"}};
        options.stdoutPath = root + "/helper.out";
        options.stderrPath = root + "/helper.err";
        helper = SpawnedProcess::start({std::string(QVD_BIN_DIR) + "/quelna-vd"}, options);
        ASSERT_NE(helper, nullptr);
        itemName = "org.kde.StatusNotifierItem-" + std::to_string(helper->pid()) + "-1";
    }
    bool nameOwned(const std::string& name) {
        GVariant* reply = reader->call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "NameHasOwner",
                                       g_variant_new("(s)", name.c_str()));
        if (!reply)
            return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }
    std::string toolTip() {
        return reader->property(itemName, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                "ToolTip");
    }
    bool toolTipSays(const std::string& text) {
        return toolTip().find("'" + text + "'") != std::string::npos;
    }
    template <typename Predicate>
    bool within(std::chrono::milliseconds bound, Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }
    PpmImage capture() { return sway->capture("HEADLESS-1").value_or(PpmImage{}); }
    // Keeps a picture when asked to.
    void keep(const std::string& name) {
        if (captures.empty())
            return;
        std::filesystem::create_directories(captures);
        RunOptions options;
        options.extraEnv = clientEnvironment();
        runProcess({"grim", "-o", "HEADLESS-1", captures + "/" + name}, options);
    }
    ProcessResult makoctl(std::vector<std::string> args) {
        args.insert(args.begin(), "makoctl");
        RunOptions options;
        options.extraEnv = clientEnvironment();
        options.timeout = 10s;
        return runProcess(args, options);
    }

    PrivateSessionBus bus;
    std::string root;
    std::string captures;
    std::unique_ptr<TrayReader> reader;
    std::unique_ptr<HeadlessSway> sway;
    SwayOutputState output;
    std::unique_ptr<SpawnedProcess> wayvnc, waybar, mako, helper;
    std::unique_ptr<VncPointer> pointer;
    std::string itemName;
};

TEST_F(RealTrayHostsTest, SwaybarShowsTheItemAndItsMenuWorksFromThere) {
    startSway(true);
    ASSERT_TRUE(within(10s, [&] { return nameOwned("org.kde.StatusNotifierWatcher"); }));
    const Region tray{output.width - 34, 0, 34, barHeight};
    ASSERT_TRUE(within(10s, [&] { return capture().width > 0; }));
    EXPECT_EQ(brightPixels(capture(), tray), 0);

    startHelper();
    // swaybar draws our pixmap at its tray's place.
    ASSERT_TRUE(within(15s, [&] { return brightPixels(capture(), tray) > 20; }))
        << "no icon in the bar";
    const std::string idleIcon = regionBytes(capture(), tray);
    keep("swaybar-tray.png");

    // A right click in the bar reaches the item; its menu comes as swaynag bars.
    startPointer();
    ASSERT_TRUE(pointer->click(static_cast<int>(output.width - 17), barHeight / 2, 3));
    std::vector<int64_t> rows;
    ASSERT_TRUE(within(15s, [&] {
        rows = swaynagRowCentres(capture());
        return rows.size() >= 13;
    })) << rows.size() << " rows";
    // The bars take their input once drawn.
    std::this_thread::sleep_for(300ms);
    keep("swaybar-menu.png");
    // Header, status, four presets, Disable, Position, then the rest: the second preset.
    ASSERT_TRUE(pointer->click(static_cast<int>(output.width - 120), static_cast<int>(rows[3]), 1));
    EXPECT_TRUE(within(10s, [&] { return toolTipSays("Active: 1440×900 HiDPI (Standalone)"); }))
        << toolTip() << readFile(root + "/helper.err");
    keep("swaybar-after-choice.png");
    // The menu is gone and the icon shows two displays.
    EXPECT_TRUE(within(10s, [&] { return swaynagRowCentres(capture()).empty(); }));
    EXPECT_TRUE(within(10s, [&] {
        const PpmImage image = capture();
        return brightPixels(image, tray) > 20 && regionBytes(image, tray) != idleIcon;
    }));

    // The position entry opens its own stack; a dismissed menu changes nothing.
    ASSERT_TRUE(pointer->click(static_cast<int>(output.width - 17), barHeight / 2, 3));
    ASSERT_TRUE(within(15s, [&] { return swaynagRowCentres(capture()).size() >= 13; }))
        << readFile(root + "/helper.err");
    std::this_thread::sleep_for(300ms);
    rows = swaynagRowCentres(capture());
    ASSERT_TRUE(pointer->click(static_cast<int>(output.width - 120), static_cast<int>(rows[7]), 1));
    ASSERT_TRUE(within(15s, [&] {
        rows = swaynagRowCentres(capture());
        return rows.size() == 4;
    })) << rows.size();
    std::this_thread::sleep_for(300ms);
    keep("swaybar-position-menu.png");
    ASSERT_TRUE(pointer->click(static_cast<int>(output.width - 120), static_cast<int>(rows[3]), 1));
    const bool gone = within(10s, [&] { return swaynagRowCentres(capture()).empty(); });
    if (!gone)
        keep("failed-swaybar-position.png");
    EXPECT_TRUE(gone);
    EXPECT_TRUE(toolTipSays("Active: 1440×900 HiDPI (Standalone)"));
    EXPECT_FALSE(helper->hasExited());
}

TEST_F(RealTrayHostsTest, OnWaybarAndMakoTheQuestionIsBarsToClickAndTheNoticeShowsWhole) {
    startSway(false);
    ASSERT_NO_FATAL_FAILURE(startWaybarAndMako());
    // What a box that mako had to cut looks like: a text far too long for it.
    std::string tooLong;
    for (int i = 0; i < 60; ++i)
        tooLong += "words ";
    GVariant* sent = reader->call(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susss@as@a{sv}i)", "test", 0u, "", "Title", tooLong.c_str(),
                      g_variant_new_strv(nullptr, 0), g_variant_new("a{sv}", nullptr), 0));
    ASSERT_NE(sent, nullptr) << reader->lastError;
    g_variant_unref(sent);
    int64_t cutHeight = 0;
    ASSERT_TRUE(within(10s, [&] {
        const auto heights = makoBoxHeights(capture());
        cutHeight = heights.size() == 1 ? heights[0] : 0;
        return cutHeight > 50;
    }));
    EXPECT_EQ(makoctl({"dismiss", "--all"}).exitCode, 0);
    ASSERT_TRUE(within(10s, [&] { return makoBoxHeights(capture()).empty(); }));

    startHelper();
    const Region tray{output.width - 30, output.height - 30, 30, 30};
    const bool shown = within(15s, [&] { return brightPixels(capture(), tray) > 20; });
    if (!shown)
        keep("failed-waybar-tray.png");
    ASSERT_TRUE(shown)
        << "no icon in waybar: " << readFile(root + "/waybar.err");
    keep("waybar-tray.png");

    // A click shows the dbusmenu: a large light panel above the icon.
    startPointer();
    const Region above{output.width - 500, output.height - 420, 500, 390};
    ASSERT_TRUE(pointer->click(static_cast<int>(output.width - 12),
                               static_cast<int>(output.height - 15), 1));
    DrawnMenu menu;
    ASSERT_TRUE(within(10s, [&] {
        menu = drawnMenu(capture(), above);
        return menu.lines.size() == 13;
    })) << menu.lines.size() << " lines";
    keep("waybar-menu.png");
    // Header, status, then the presets: the second one.
    ASSERT_TRUE(pointer->click(static_cast<int>(menu.left + 120), static_cast<int>(menu.lines[3]), 1));
    EXPECT_TRUE(within(10s, [&] { return toolTipSays("Active: 1440×900 HiDPI (Standalone)"); }))
        << toolTip();

    // Uninstall from the tray: the question comes as swaynag bars, each line whole: the
    // title, the text in three lines, and a bar per button.
    auto askUninstall = [&](std::vector<int64_t>& bars) {
        ASSERT_TRUE(within(10s, [&] { return drawnMenu(capture(), above).lines.empty(); }));
        ASSERT_TRUE(pointer->click(static_cast<int>(output.width - 12),
                                   static_cast<int>(output.height - 15), 1));
        ASSERT_TRUE(within(10s, [&] {
            menu = drawnMenu(capture(), above);
            return menu.lines.size() == 13;
        })) << menu.lines.size() << " lines";
        // The second line from the bottom.
        ASSERT_TRUE(
            pointer->click(static_cast<int>(menu.left + 120), static_cast<int>(menu.lines[11]), 1));
        ASSERT_TRUE(within(15s, [&] {
            bars = swaynagRowCentres(capture());
            return bars.size() == 6;
        })) << bars.size() << " bars; " << readFile(root + "/helper.err");
        std::this_thread::sleep_for(300ms);
    };
    std::vector<int64_t> bars;
    askUninstall(bars);
    keep("swaynag-question.png");
    // Nothing of it went to mako, which would draw no buttons.
    EXPECT_EQ(makoctl({"list"}).out.find("Uninstall"), std::string::npos);
    // Cancel, the last bar: the helper and its display stay.
    ASSERT_TRUE(pointer->click(static_cast<int>(output.width - 80), static_cast<int>(bars[5]), 1));
    ASSERT_TRUE(within(10s, [&] { return swaynagRowCentres(capture()).empty(); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(helper->hasExited());
    EXPECT_TRUE(toolTipSays("Active: 1440×900 HiDPI (Standalone)"));

    // Asked again, "Uninstall & Move to Trash": a program outside a portable app stays, and
    // the closing notice says so in mako, whole, in boxes mako did not have to cut.
    askUninstall(bars);
    ASSERT_TRUE(pointer->click(static_cast<int>(output.width - 80), static_cast<int>(bars[4]), 1));
    std::string listed;
    ASSERT_TRUE(within(15s, [&] {
        listed = makoctl({"list"}).out;
        // Its last piece is there (wherever the lines broke).
        return listed.find("it.\"}") != std::string::npos;
    })) << listed << readFile(root + "/helper.err");
    std::this_thread::sleep_for(500ms);
    keep("mako-notice.png");
    // Every word of the notice is there, in order, across the pieces.
    std::string words;
    for (size_t at = 0; (at = listed.find("\"body\":", at)) != std::string::npos;) {
        at = listed.find("\"data\":\"", at) + 8;
        const size_t close = listed.find('"', at);
        std::string body = listed.substr(at, close - at);
        for (size_t nl; (nl = body.find("\\n")) != std::string::npos;)
            body.replace(nl, 2, " ");
        // The server was sent markup: an apostrophe is an entity.
        for (size_t q; (q = body.find("&apos;")) != std::string::npos;)
            body.replace(q, 6, "'");
        words += body + " ";
    }
    std::string expected =
        "The virtual display has been stopped and this component's login item and preferences "
        "have been removed. The program itself (" + std::string(QVD_BIN_DIR) +
        "/quelna-vd) is not a portable app and stays where it is; remove it with the package "
        "manager that installed it.";
    auto squeeze = [](std::string text) {
        std::string out;
        for (char c : text)
            if (c != ' ')
                out += c;
        return out;
    };
    EXPECT_EQ(squeeze(words), squeeze(expected)) << listed;

    // Each box is shorter than the one mako cut, so none was cut.
    const std::vector<int64_t> heights = makoBoxHeights(capture());
    ASSERT_GE(heights.size(), 2u) << "the notice in pieces";
    for (int64_t h : heights)
        EXPECT_LT(h, cutHeight);

    // Closing the notice (a click on it) ends the helper, and takes the rest of it down.
    ASSERT_TRUE(pointer->click(static_cast<int>(output.width - 160), 40, 1));
    EXPECT_TRUE(within(15s, [&] { return helper->hasExited(); }));
    EXPECT_TRUE(within(10s, [&] {
        return makoctl({"list"}).out.find("Settings & Login Item Cleared") == std::string::npos;
    }));
}

// On sway with waybar and mako: Launch at Login says at once which line to add to the sway
// config, and a fresh sway with that line starts the helper; Open Displays Settings without
// wdisplays says so at once.
TEST_F(RealTrayHostsTest, OnSwayLaunchAtLoginGivesALineThatStartsItAndMissingSettingsAreSaid) {
    startSway(false);
    ASSERT_NO_FATAL_FAILURE(startWaybarAndMako());
    startHelper();
    const Region tray{output.width - 30, output.height - 30, 30, 30};
    ASSERT_TRUE(within(15s, [&] { return brightPixels(capture(), tray) > 20; }));
    startPointer();
    // The notice line makes the menu wide.
    const Region above{0, output.height - 420, output.width, 390};
    auto choose = [&](size_t lines, size_t line) {
        ASSERT_TRUE(within(10s, [&] { return drawnMenu(capture(), above).lines.empty(); }));
        ASSERT_TRUE(pointer->click(static_cast<int>(output.width - 12),
                                   static_cast<int>(output.height - 15), 1));
        DrawnMenu menu;
        const bool drawn = within(10s, [&] {
            menu = drawnMenu(capture(), above);
            return menu.lines.size() == lines;
        });
        if (!drawn)
            keep("failed-wide-menu.png");
        ASSERT_TRUE(drawn) << menu.lines.size() << " lines";
        // GTK takes a click only once the menu has settled; one that came too early is
        // given again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(pointer->click(static_cast<int>(menu.left + 120),
                                       static_cast<int>(menu.lines[line]), 1));
            if (within(2s, [&] { return drawnMenu(capture(), above).lines.empty(); }))
                return;
        }
        FAIL() << "the menu took no click";
    };
    // Whether mako shows `text`, read across its pieces in order, wherever lines broke.
    auto makoSays = [&](const std::string& text) {
        auto squeeze = [](const std::string& t) {
            std::string out;
            for (size_t i = 0; i < t.size(); ++i) {
                if (t.compare(i, 2, "\\n") == 0)
                    ++i;
                else if (t[i] != ' ')
                    out += t[i];
            }
            return out;
        };
        std::string listed, shown;
        const bool found = within(10s, [&] {
            listed = makoctl({"list"}).out;
            shown.clear();
            for (size_t at = 0; (at = listed.find("\"body\":", at)) != std::string::npos;) {
                at = listed.find("\"data\":\"", at) + 8;
                shown += listed.substr(at, listed.find('"', at) - at);
            }
            for (size_t at = 0; (at = listed.find("\"summary\":", at)) != std::string::npos;) {
                at = listed.find("\"data\":\"", at) + 8;
                shown += listed.substr(at, listed.find('"', at) - at);
            }
            return squeeze(shown).find(squeeze(text)) != std::string::npos;
        });
        EXPECT_TRUE(found) << text << "\n" << listed;
        return found;
    };

    // Header, status, four presets, Disable, Position, then Launch at Login.
    choose(13, 8);
    const std::string line = "exec " + std::string(QVD_BIN_DIR) + "/quelna-vd";
    EXPECT_TRUE(makoSays("sway does not start login items by itself: add the line " + line +
                         " to ~/.config/sway/config (or exec dex -a, which starts them all)"));
    keep("mako-launch-at-login.png");
    EXPECT_TRUE(std::filesystem::exists(root + "/.config/autostart/me.vorlend.app.quelna.vd.desktop"));

    // The notice line is now the third: Open Displays Settings is the twelfth line of 14.
    const bool haveWdisplays = runProcess({"sh", "-c", "command -v wdisplays"}).exitCode == 0;
    if (!haveWdisplays) {
        // The menu is opened once the item shows the notice (a menu that changes while open
        // is redrawn by GTK with scroll arrows).
        ASSERT_TRUE(within(10s, [&] {
            return toolTip().find("Notice: sway does not start") != std::string::npos;
        })) << toolTip();
        std::this_thread::sleep_for(500ms);
        choose(14, 11);
        EXPECT_TRUE(makoSays("Open Displays Settings…"));
        EXPECT_TRUE(makoSays("Could not open the display settings: wdisplays is not installed"));
        keep("mako-display-settings.png");
    }

    // A fresh sway given that line starts the helper by itself.
    helper.reset();
    mako.reset();
    waybar.reset();
    wayvnc.reset();
    pointer.reset();
    sway.reset();
    HeadlessSwayOptions fresh;
    fresh.extraConfig = {line};
    std::string why;
    sway = HeadlessSway::start(fresh, &why);
    ASSERT_NE(sway, nullptr) << why;
    // sway's exec detaches what it starts: the helper is found by its program and this
    // sway's socket in its environment, and ended by its pid.
    pid_t started = 0;
    auto startedHelper = [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::error_code ignored;
            const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ignored);
            if (exe != std::filesystem::path(std::string(QVD_BIN_DIR) + "/quelna-vd"))
                continue;
            std::string environ = readFile(entry.path() / "environ");
            std::replace(environ.begin(), environ.end(), '\0', '\n');
            if (environ.find("SWAYSOCK=" + sway->swaySocket() + "\n") != std::string::npos) {
                started = static_cast<pid_t>(std::stoi(name));
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(within(15s, startedHelper)) << readFile(sway->logPath() + ".err");
    if (started > 0) {
        ::kill(started, SIGTERM);
        const std::string proc = "/proc/" + std::to_string(started);
        if (!within(10s, [&] { return !std::filesystem::exists(proc); }))
            ::kill(started, SIGKILL);
        EXPECT_TRUE(within(5s, [&] { return !std::filesystem::exists(proc); }));
    }
}

// Off sway, with a notification server that draws no buttons (mako), the question is a
// zenity dialog: `quelna-vd --uninstall` started from a launcher (no terminal) asks there,
// and Esc in it answers Cancel.
TEST_F(RealTrayHostsTest, ElsewhereWithMakoTheQuestionIsAZenityDialog) {
    if (runProcess({"sh", "-c", "command -v zenity"}).exitCode != 0)
        GTEST_SKIP() << "zenity is not installed";
    startSway(false);
    SpawnOptions options;
    options.extraEnv = clientEnvironment();
    options.stderrPath = root + "/mako.err";
    mako = SpawnedProcess::start({"mako"}, options);
    ASSERT_NE(mako, nullptr);
    ASSERT_TRUE(within(15s, [&] { return nameOwned("org.freedesktop.Notifications"); }));
    startPointer();

    SpawnOptions helperOptions;
    helperOptions.extraEnv = {{"XDG_RUNTIME_DIR", root + "/helper-run"},
                              {"HOME", root},
                              {"WAYLAND_DISPLAY", sway->runtimeDir() + "/wayland-1"},
                              {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                              {"QVD_DISPLAY_BACKEND", "sim"},
                              {"LANGUAGE", "en"}};
    // A Wayland desktop that is not sway: no swaynag bars.
    helperOptions.unsetEnv = {"SWAYSOCK", "XDG_CURRENT_DESKTOP", "DISPLAY", "I3SOCK"};
    helperOptions.stderrPath = root + "/helper.err";
    helper = SpawnedProcess::start({std::string(QVD_BIN_DIR) + "/quelna-vd", "--uninstall"},
                                   helperOptions);
    ASSERT_NE(helper, nullptr);
    RunOptions swaymsg;
    swaymsg.extraEnv = sway->environment();
    std::string tree;
    ASSERT_TRUE(within(20s, [&] {
        tree = runProcess({"swaymsg", "-t", "get_tree"}, swaymsg).out;
        return tree.find("\"app_id\": \"zenity\"") != std::string::npos &&
               tree.find("\"focused\": true") != std::string::npos;
    })) << tree << readFile(root + "/helper.err");
    EXPECT_NE(tree.find("Uninstall Quelna Virtual Display?"), std::string::npos);
    EXPECT_EQ(makoctl({"list"}).out.find("Uninstall"), std::string::npos);
    std::this_thread::sleep_for(500ms);
    keep("zenity-question.png");
    ASSERT_TRUE(pointer->key(0xff1b));  // Escape
    const auto exit = helper->waitExit(15s);
    ASSERT_TRUE(exit.has_value()) << "the dialog took no answer";
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(runProcess({"swaymsg", "-t", "get_tree"}, swaymsg).out.find("zenity"),
              std::string::npos);
}

TEST_F(RealTrayHostsTest, TheHelperOutlivesItsBarAndItsBus) {
    startSway(true);
    startHelper();
    const Region tray{output.width - 34, 0, 34, barHeight};
    ASSERT_TRUE(within(15s, [&] { return brightPixels(capture(), tray) > 20; }));

    // The compositor and its bar (the watcher) go and come back: the item is there again.
    ASSERT_TRUE(sway->restart());
    ASSERT_TRUE(within(15s, [&] { return brightPixels(capture(), tray) > 20; }))
        << "not registered again with the new swaybar";
    EXPECT_FALSE(helper->hasExited());

    // The bus goes (after the bar, which would spin without it) and comes back.
    sway->stop();
    reader.reset();
    bus.stop();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(helper->hasExited());
    ASSERT_TRUE(bus.restart());
    reader = std::make_unique<TrayReader>(bus.address());
    ASSERT_TRUE(within(15s, [&] { return nameOwned(itemName); }));
    ASSERT_TRUE(sway->restart());
    ASSERT_TRUE(within(15s, [&] { return brightPixels(capture(), tray) > 20; }))
        << "not registered on the new bus";
    EXPECT_TRUE(toolTipSays("Status: Ready (Waiting or select preset)"));
    EXPECT_FALSE(helper->hasExited());
}

}  // namespace
