/*
 * Checks the status menu as plain data: a set of facts goes in, and a list of items with titles,
 * flags, actions and tags comes out, with no real menu shown. Small builders make the facts for
 * the three situations that matter: no display, one switched on by hand and one driven by the
 * host. Many checks address items by position, so the layout test is the key to the others, and a
 * new menu item shifts their indices.
 */
#include <gtest/gtest.h>

#include "main/StatusMenuModel.h"

namespace {

using platform::LoginItemStatus;

// The base state: no display, arrangement right and quitting with the host off. Tests change only
// the fact they are about.
StatusMenuFacts facts(UILanguage language = UILanguage::english) {
    StatusMenuFacts f;
    f.helperVersion = "4.0.0";
    f.language = language;
    f.snapshot.arrangement = DisplayArrangement::right;
    f.snapshot.quitWithQuelna = false;
    return f;
}

// Manual mode is what makes the display count as standalone, so that presets can be checked and
// stay usable.
StatusMenuFacts standalone(int64_t w, int64_t h) {
    StatusMenuFacts f = facts();
    f.snapshot.hasDisplay = true;
    f.snapshot.isManualMode = true;
    f.snapshot.logicalWidth = w;
    f.snapshot.logicalHeight = h;
    return f;
}

// Manual mode is left unset, which makes the display count as driven by the host. Its size is
// deliberately that of a preset, 1440×900.
StatusMenuFacts linked(UILanguage language) {
    StatusMenuFacts f = facts(language);
    f.snapshot.hasDisplay = true;
    f.snapshot.logicalWidth = 1440;
    f.snapshot.logicalHeight = 900;
    return f;
}

std::vector<StatusMenuItem> menu(const StatusMenuFacts& f) {
    return StatusMenuModel::menuItems(f, DisplayPreset::standardPresets());
}

// A separator becomes "-", so one list comparison covers both the wording and the grouping.
std::vector<std::string> titles(const std::vector<StatusMenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(item.isSeparator ? "-" : item.title);
    return out;
}

// Returns a reference into items, so the caller must keep the vector in a variable; a temporary
// would leave it dangling. A missing item throws, which fails the test. Several items share the
// action none, so searching for that would just give the first of them.
const StatusMenuItem& byAction(const std::vector<StatusMenuItem>& items, StatusMenuAction action) {
    for (const auto& item : items) {
        if (item.action == action)
            return item;
    }
    throw std::runtime_error("no such item");
}

// Finds the item by its submenu and not by title, so it works in both languages. The reference
// lives only as long as items does.
const StatusMenuItem& arrangementItem(const std::vector<StatusMenuItem>& items) {
    for (const auto& item : items) {
        if (item.hasSubmenu)
            return item;
    }
    throw std::runtime_error("no arrangement item");
}

TEST(StatusMenuModelTest, EnglishLayoutInOrderWithKeysAndTags) {
    // With no error the positions are: 0 version, 1 status, 2 separator, 3 to 6 presets, 7
    // disable, 8 arrangement, 9 separator, then the settings.
    const auto items = menu(facts());
    EXPECT_EQ(titles(items),
              (std::vector<std::string>{
                  "Quelna Virtual Display 4.0.0", "Status: Ready (Waiting or select preset)", "-",
                  "Enable Virtual Display · 1400×1000 (Tablet/Fold HiDPI)",
                  "Enable Virtual Display · 1440×900 (16:10 HiDPI)",
                  "Enable Virtual Display · 1280×720 (16:9 HiDPI)",
                  "Enable Virtual Display · 1280×592 (Phone Wide HiDPI)", "Disable Virtual Display",
                  "Position Relative to Main Display", "-", "Launch at Login",
                  "Quit When Quelna Quits", "Open Displays Settings…", "-",
                  "Uninstall Quelna Virtual Display…", "Quit Quelna Virtual Display"}));
    EXPECT_FALSE(items[0].enabled);
    EXPECT_FALSE(items[1].enabled);
    for (const auto& item : items) {
        // Only quitting has a shortcut; every other item, separators included, must have an empty
        // key.
        EXPECT_EQ(item.keyEquivalent, item.action == StatusMenuAction::quitHelper ? "q" : "")
            << item.title;
        // An item without an action is disabled, except the one carrying the submenu.
        if (item.action == StatusMenuAction::none && !item.isSeparator) {
            EXPECT_EQ(item.enabled, item.hasSubmenu) << item.title;
        }
    }
    // A preset's tag is its index among the presets, not in the menu: the item at 3 has tag 0, the
    // one at 6 has tag 3.
    for (long tag = 0; tag < 4; ++tag)
        EXPECT_EQ(items[static_cast<std::size_t>(3 + tag)].tag, tag);
    const auto& sub = arrangementItem(items).submenu;
    ASSERT_EQ(sub.size(), 4u);
    // The raw names do not depend on the language, unlike the titles, and their order fixes the
    // tags: bottom is 0, top is 3.
    const char* raw[] = {"bottom", "right", "left", "top"};
    const char* en[] = {"Below Main Display", "Right of Main Display", "Left of Main Display",
                        "Above Main Display"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sub[i].tag, static_cast<long>(i));
        EXPECT_EQ(sub[i].representedObject, std::optional<std::string>(raw[i]));
        EXPECT_EQ(sub[i].title, en[i]);
        EXPECT_EQ(sub[i].action, StatusMenuAction::selectArrangement);
    }
}

TEST(StatusMenuModelTest, ChineseTitles) {
    auto f = facts(UILanguage::chinese);
    f.snapshot.arrangement = DisplayArrangement::top;
    const auto items = menu(f);
    EXPECT_EQ(
        titles(items),
        (std::vector<std::string>{
            "奎纳虚拟显示器 4.0.0", "状态：已就绪（等待副屏请求或手动开启）", "-",
            "开启虚拟屏幕 · 1400×1000 (平板/折叠屏 HiDPI)",
            "开启虚拟屏幕 · 1440×900 (16:10 桌面 HiDPI)",
            "开启虚拟屏幕 · 1280×720 (16:9 横屏 HiDPI)", "开启虚拟屏幕 · 1280×592 (手机宽屏 HiDPI)",
            "关闭虚拟屏幕", "副屏相对主屏位置", "-", "登录时自动启动", "随奎纳互联退出",
            "打开系统显示器设置…", "-", "卸载奎纳虚拟显示器…", "退出奎纳虚拟显示器"}));
    const auto& sub = arrangementItem(items).submenu;
    EXPECT_EQ(titles(sub),
              (std::vector<std::string>{"主屏下方", "主屏右侧", "主屏左侧", "主屏上方"}));
    // The arrangement top set above is the fourth entry.
    EXPECT_TRUE(sub[3].checked);
    EXPECT_EQ(StatusMenuModel::accessibilityDescription(UILanguage::chinese), "奎纳虚拟屏幕组件");
    EXPECT_EQ(StatusMenuModel::ipcPortBoundMessage(UILanguage::chinese),
              "IPC 端口已被占用（可能已有实例运行）");
    EXPECT_EQ(StatusMenuModel::ipcPortBoundMessage(UILanguage::english), "IPC port already bound");
}

TEST(StatusMenuModelTest, NoDisplaySupportedOrNot) {
    for (bool supported : {true, false}) {
        auto f = facts();
        f.virtualDisplaysSupported = supported;
        const auto items = menu(f);
        EXPECT_EQ(StatusMenuModel::statusSymbolName(f), "display");
        EXPECT_EQ(items[1].title, supported ? "Status: Ready (Waiting or select preset)"
                                            : "Virtual display unavailable on this macOS");
        for (std::size_t i = 3; i < 7; ++i) {
            // Missing support changes only the status line here; the presets stay enabled with
            // their action.
            EXPECT_TRUE(items[i].enabled);
            EXPECT_FALSE(items[i].checked);
            EXPECT_EQ(items[i].action, StatusMenuAction::selectPreset);
            EXPECT_TRUE(items[i].toolTip.empty());
        }
        const auto& disable = items[7];
        EXPECT_EQ(disable.title, "Disable Virtual Display");
        EXPECT_FALSE(disable.enabled);
        EXPECT_EQ(disable.action, StatusMenuAction::none);
        // Counting the marks as well as checking the entry rules out a second mark. Entry 1 is
        // right, the arrangement from facts().
        int checked = 0;
        for (const auto& sub : arrangementItem(items).submenu)
            checked += sub.checked;
        EXPECT_EQ(checked, 1);
        EXPECT_TRUE(arrangementItem(items).submenu[1].checked);
    }
    auto f = facts(UILanguage::chinese);
    f.virtualDisplaysSupported = false;
    EXPECT_EQ(StatusMenuModel::statusSummaryText(f), "当前系统不支持虚拟显示器接口");
}

TEST(StatusMenuModelTest, Standalone1280x720) {
    const auto f = standalone(1280, 720);
    const auto items = menu(f);
    EXPECT_EQ(StatusMenuModel::statusSymbolName(f), "display.2");
    EXPECT_EQ(StatusMenuModel::statusSummaryText(f), "Active: 1280×720 HiDPI (Standalone)");
    for (std::size_t i = 3; i < 7; ++i) {
        EXPECT_TRUE(items[i].enabled);
        // The presets start at 3 in the order 1400×1000, 1440×900, 1280×720, so the matching size
        // is at 5.
        EXPECT_EQ(items[i].checked, i == 5) << items[i].title;
    }
    EXPECT_TRUE(items[7].enabled);
    EXPECT_EQ(items[7].action, StatusMenuAction::disableDisplay);
    for (const auto& sub : arrangementItem(items).submenu)
        EXPECT_TRUE(sub.enabled);
    auto zh = f;
    zh.language = UILanguage::chinese;
    EXPECT_EQ(StatusMenuModel::statusSummaryText(zh), "虚拟副屏运行中：1280×720 HiDPI（独立手动）");
}

TEST(StatusMenuModelTest, StandaloneOfNoPresetSizeChecksNone) {
    // No preset measures 1000×700, and the nearest one must not be marked in its place.
    const auto items = menu(standalone(1000, 700));
    for (std::size_t i = 3; i < 7; ++i)
        EXPECT_FALSE(items[i].checked);
}

TEST(StatusMenuModelTest, HostDrivenDisablesPresetsAndArrangements) {
    for (UILanguage language : {UILanguage::english, UILanguage::chinese}) {
        const auto items = menu(linked(language));
        const bool zh = language == UILanguage::chinese;
        EXPECT_EQ(items[1].title, zh ? "虚拟副屏运行中：1440×900 HiDPI（Quelna 联动中）"
                                     : "Active: 1440×900 HiDPI (Linked to Quelna)");
        for (std::size_t i = 3; i < 7; ++i) {
            EXPECT_FALSE(items[i].enabled);
            // 1440×900 is also the size of the preset at 4, yet it stays unmarked: a mark stands
            // for a size picked by hand, not for any equal size.
            EXPECT_FALSE(items[i].checked);
            EXPECT_EQ(items[i].action, StatusMenuAction::none);
            EXPECT_EQ(items[i].toolTip,
                      zh ? "请在奎纳互联的副屏设置中调整桌面大小。"
                         : "Change the desktop size in Quelna’s display settings.");
        }
        // A display driven by the host can still be switched off from the menu, although its size
        // cannot be changed there.
        EXPECT_TRUE(items[7].enabled);
        const auto& arrangement = arrangementItem(items);
        // The parent item stays enabled so that the submenu opens and shows the current position,
        // while its entries cannot be picked.
        EXPECT_TRUE(arrangement.enabled);
        int checked = 0;
        for (const auto& sub : arrangement.submenu) {
            EXPECT_FALSE(sub.enabled);
            EXPECT_EQ(sub.action, StatusMenuAction::none);
            checked += sub.checked;
        }
        EXPECT_EQ(checked, 1);  // still shows where it is
    }
}

TEST(StatusMenuModelTest, NoticeLineOnlyWithLastErrorInTheMenuAndTheTooltip) {
    struct Case {
        std::optional<std::string> error;
        UILanguage language;
        std::optional<std::string> line;
    };
    // What counts is whether an error is set, not its text: an empty string still produces the
    // line "Notice: " with nothing after it.
    const Case cases[] = {
        {std::nullopt, UILanguage::english, std::nullopt},
        {std::string("IPC port already bound"), UILanguage::english,
         std::string("Notice: IPC port already bound")},
        {std::string(""), UILanguage::english, std::string("Notice: ")},
        {std::string("登录项失败"), UILanguage::chinese, std::string("提示：登录项失败")},
    };
    for (const auto& c : cases) {
        auto f = facts(c.language);
        f.snapshot.lastError = c.error;
        const auto items = menu(f);
        // The tooltip carries the same line below the summary.
        EXPECT_EQ(StatusMenuModel::toolTipText(f),
                  StatusMenuModel::statusSummaryText(f) + (c.line ? "\n" + *c.line : ""));
        if (c.line) {
            // The notice is inserted at 2 and pushes the separator to 3, so with an error set
            // every later item sits one place lower than in the other tests.
            EXPECT_EQ(items[2].title, *c.line);
            EXPECT_FALSE(items[2].enabled);
            EXPECT_TRUE(items[3].isSeparator);
        } else {
            EXPECT_TRUE(items[2].isSeparator);
        }
    }
}

TEST(StatusMenuModelTest, WithoutLoginServiceQuitWithHostFollowsSeparator) {
    auto f = facts();
    f.loginItemServiceAvailable = false;
    const auto items = menu(f);
    for (const auto& item : items)
        EXPECT_NE(item.action, StatusMenuAction::toggleLaunchAtLogin);
    // The login item is left out, not disabled, so quitting with the host moves up from 11 to 10,
    // right after the separator.
    EXPECT_TRUE(items[9].isSeparator);
    EXPECT_EQ(items[10].action, StatusMenuAction::toggleQuitWithQuelna);
}

TEST(StatusMenuModelTest, LaunchAtLoginCheckedOnlyWhenEnabled) {
    // A registration that still waits for approval is shown unchecked, but the item stays enabled
    // in all four states so that it can be clicked.
    for (auto status : {LoginItemStatus::notRegistered, LoginItemStatus::enabled,
                        LoginItemStatus::requiresApproval, LoginItemStatus::notFound}) {
        auto f = facts();
        f.loginItemStatus = status;
        const auto items = menu(f);
        const auto& item = byAction(items, StatusMenuAction::toggleLaunchAtLogin);
        EXPECT_TRUE(item.enabled);
        EXPECT_EQ(item.checked, status == LoginItemStatus::enabled);
    }
}

TEST(StatusMenuModelTest, QuitWithHostCheckedFromSnapshot) {
    for (bool on : {true, false}) {
        auto f = facts();
        f.snapshot.quitWithQuelna = on;
        const auto items = menu(f);
        EXPECT_EQ(byAction(items, StatusMenuAction::toggleQuitWithQuelna).checked, on);
    }
}

}  // namespace

namespace {

// Every item keeps its identifier whatever the state: the same list with or without a
// display, linked or not, in either language, each named once.
TEST(StatusMenuModelIdentifiersTest, StableAndUnique) {
    // The empty strings are the separators, which have no identifier. Presets are numbered by
    // position and not by size.
    const std::vector<std::string> expected = {
        "version",        "status",          "notice",   "",
        "preset.0",       "preset.1",        "preset.2", "preset.3",
        "disable",        "arrangement",     "",         "launchAtLogin",
        "quitWithQuelna", "displaySettings", "",         "uninstall",
        "quit",
    };
    std::vector<StatusMenuFacts> states = {facts(), standalone(1280, 720),
                                           linked(UILanguage::chinese)};
    for (auto& state : states) {
        // An error is set in every state so that the notice is present; without it the list would
        // be one entry shorter.
        state.snapshot.lastError = "x";
        const auto items = menu(state);
        std::vector<std::string> ids;
        for (const auto& item : items)
            ids.push_back(item.identifier);
        EXPECT_EQ(ids, expected);
        std::vector<std::string> sub;
        for (const auto& item : arrangementItem(items).submenu)
            sub.push_back(item.identifier);
        // These are built from the raw arrangement names, so the Chinese state gives the same
        // identifiers as the English ones.
        EXPECT_EQ(sub, (std::vector<std::string>{"arrangement.bottom", "arrangement.right",
                                                 "arrangement.left", "arrangement.top"}));
    }
}

}  // namespace
