/*
 * Checks the exact wording, buttons and style of the alerts shown around an uninstall, in English
 * and Chinese: the question beforehand, the notice after a successful move to the trash, and the
 * notice when only settings were cleared. The last is assembled from a fixed opening and optional
 * paragraphs, so its cases combine the facts that add or change those paragraphs. Texts are
 * compared whole, so a change of spacing or punctuation fails as well.
 */
#include <gtest/gtest.h>

#include "main/UninstallTexts.h"

namespace {

using platform::AlertStyle;
using UninstallTexts::ClearedFacts;

// Opens the English cleared notices. The cases append to it, so each shows only the paragraphs
// that its facts produce.
const std::string baseEn =
    "The virtual display has been stopped and this component's login item and preferences have "
    "been removed.";
// The Chinese opening, used in the same way. Each constant is defined in this translation unit
// before the test that reads it.
const std::string baseZh = "已停止虚拟显示器并清理本组件的登录项与配置文件。";

// The confirming button comes first and cancel second. The order is checked by index, so swapping
// the buttons fails even if their titles stay the same. The flag is true for the confirming button
// and false for cancel.
TEST(UninstallTextsTest, ConfirmationInBothLanguages) {
    const auto en = UninstallTexts::confirmation(UILanguage::english);
    EXPECT_EQ(en.alertStyle, AlertStyle::warning);
    EXPECT_EQ(en.messageText, "Uninstall Quelna Virtual Display?");
    EXPECT_EQ(en.informativeText,
              "This will disable any active virtual display, unregister Launch at Login, clear "
              "this component's "
              "preferences and caches, and move the app to the Trash. The main Quelna app and its "
              "Mirror / Single "
              "Window modes are not affected.");
    // ASSERT stops the test here if the count is wrong, so the indexed reads below stay within the
    // list.
    ASSERT_EQ(en.buttons.size(), 2u);
    EXPECT_EQ(en.buttons[0], (platform::AlertButton{"Uninstall & Move to Trash", true}));
    EXPECT_EQ(en.buttons[1], (platform::AlertButton{"Cancel", false}));

    const auto zh = UninstallTexts::confirmation(UILanguage::chinese);
    EXPECT_EQ(zh.messageText, "卸载奎纳虚拟显示器？");
    EXPECT_EQ(zh.informativeText,
              "将关闭虚拟屏幕、取消“登录时自动启动”、清理本组件的偏好与缓存，并尝试将应用程序移入废"
              "纸篓（不影响主程序"
              "「奎纳互联」及其镜像/单窗口投送功能）。");
    EXPECT_EQ(zh.buttons[0], (platform::AlertButton{"卸载并移入废纸篓", true}));
    EXPECT_EQ(zh.buttons[1], (platform::AlertButton{"取消", false}));
}

// The app is already in the trash in this case, and only unregistering the login item reported a
// problem. The reported text is placed in the sentence unchanged, with the full stop added after
// it: "E" appears as "E。" in Chinese.
TEST(UninstallTextsTest, MovedToTrashNotice) {
    const auto en =
        UninstallTexts::movedToTrashNotice(UILanguage::english, "Operation not permitted");
    EXPECT_EQ(en.alertStyle, AlertStyle::informational);
    EXPECT_EQ(en.messageText, "Moved to Trash");
    EXPECT_EQ(en.informativeText,
              "Quelna Virtual Display was moved to the Trash and its preferences were cleared, "
              "though unregistering "
              "Launch at Login reported: Operation not permitted. Check System Settings → General "
              "→ Login Items & "
              "Extensions if it still appears.");
    ASSERT_EQ(en.buttons.size(), 1u);
    EXPECT_EQ(en.buttons[0].title, "OK");

    const auto zh = UninstallTexts::movedToTrashNotice(UILanguage::chinese, "E");
    EXPECT_EQ(zh.messageText, "已移入废纸篓");
    EXPECT_EQ(zh.informativeText,
              "奎纳虚拟显示器已移入废纸篓并清理配置，但取消登录项时返回提示：E。如仍在登录项列表中"
              "看到它，请在“系统设置 → "
              "通用 → 登录项与扩展”中移除。");
    EXPECT_EQ(zh.buttons[0].title, "好");
}

// The paragraphs come in a fixed order, separated by blank lines: the opening, then why the
// program is still in place, then the login note if there was an error. For {true, p, "D", "E"} in
// English that gives the opening, a failed move with "(D)", and a note that reports "E".
TEST(UninstallTextsTest, ClearedNoticeParagraphs) {
    struct Case {
        const char* name;
        UILanguage language;
        // The initialisers are positional: whether trashing is allowed, the program path, the
        // description of a failed move, the optional login error, and a last flag that is false
        // for a program that is not an app bundle. Cases that leave the last flag out get the
        // wording for a bundle.
        ClearedFacts facts;
        std::string text;
    };
    // The path is quoted in the paragraphs for a protected location and for a program outside a
    // bundle. The failed-move paragraphs do not mention it.
    const std::string p = "/usr/bin/quelna-vd";
    // An empty failure description removes the parentheses as well, so no "()" is left in the
    // sentence. When the last flag is false, the package manager advice replaces the read-only
    // location text, although trashing is disallowed in both.
    const Case cases[] = {
        {"may not trash",
         UILanguage::english,
         {false, p, "", std::nullopt},
         baseEn + "\n\nThe app is running from a read-only disk image or protected path "
                  "(/usr/bin/quelna-vd) and "
                  "cannot be trashed automatically."},
        {"may not trash, zh",
         UILanguage::chinese,
         {false, p, "", std::nullopt},
         baseZh + "\n\n当前程序位于只读磁盘映像或系统保护路径（/usr/bin/"
                  "quelna-vd），无法自动移入废纸篓。如仍保留副本，"
                  "请在访达中手动删除应用程序包。"},
        {"no bundle, with a login error",
         UILanguage::english,
         {false, p, "", std::string("E"), false},
         baseEn + "\n\nThe program itself (/usr/bin/quelna-vd) is not a portable app and stays "
                  "where it is; remove it with the package manager that installed it.\n\nNote: "
                  "Unregistering Launch at Login reported: E. Check System Settings → General → "
                  "Login Items & Extensions if needed."},
        {"no bundle, zh",
         UILanguage::chinese,
         {false, p, "", std::nullopt, false},
         baseZh + "\n\n程序本身（/usr/bin/quelna-vd）不是便携式应用，已保留原处；"
                  "请用安装它的软件包管理器将其卸载。"},
        {"move failed with description",
         UILanguage::english,
         {true, p, "Permission denied", std::nullopt},
         baseEn + "\n\nCould not move the app to the Trash automatically (Permission denied). "
                  "Finder has selected "
                  "the app — press ⌘⌫ after closing this dialog."},
        {"move failed without description",
         UILanguage::english,
         {true, p, "", std::nullopt},
         baseEn + "\n\nCould not move the app to the Trash automatically. Finder has selected the "
                  "app — press ⌘⌫ "
                  "after closing this dialog."},
        {"move failed, zh, with description",
         UILanguage::chinese,
         {true, p, "D", std::nullopt},
         baseZh +
             "\n\n由于权限限制未能自动移入废纸篓（D）。已为你退出并打开访达，请在此窗口关闭后按 ⌘⌫ "
             "将选中应用移入废纸篓。"},
        {"move failed, zh, no description",
         UILanguage::chinese,
         {true, p, "", std::nullopt},
         baseZh + "\n\n由于权限限制未能自动移入废纸篓。已为你退出并打开访达，请在此窗口关闭后按 ⌘⌫ "
                  "将选中应用移入废纸篓。"},
        {"move failed and login error",
         UILanguage::english,
         {true, p, "D", std::string("E")},
         baseEn + "\n\nCould not move the app to the Trash automatically (D). Finder has selected "
                  "the app — press "
                  "⌘⌫ after closing this dialog.\n\nNote: Unregistering Launch at Login reported: "
                  "E. Check System "
                  "Settings → General → Login Items & Extensions if needed."},
        {"may not trash and login error, zh",
         UILanguage::chinese,
         {false, p, "", std::string("E")},
         baseZh + "\n\n当前程序位于只读磁盘映像或系统保护路径（/usr/bin/"
                  "quelna-vd），无法自动移入废纸篓。如仍保留副本，"
                  "请在访达中手动删除应用程序包。\n\n注意：取消登录项时遇到提示（E），如有需要请到“"
                  "系统设置 → 通用 → "
                  "登录项与扩展”确认。"},
    };
    for (const auto& c : cases) {
        const auto alert = UninstallTexts::clearedNotice(c.language, c.facts);
        // The case name is printed on failure, because the long texts are hard to tell apart.
        EXPECT_EQ(alert.informativeText, c.text) << c.name;
        EXPECT_EQ(alert.alertStyle, AlertStyle::informational);
        // Title, style and the single button depend on the language alone, so they are checked for
        // each combination of facts.
        EXPECT_EQ(alert.messageText, c.language == UILanguage::chinese
                                         ? "已完成设置与登录项清理"
                                         : "Settings & Login Item Cleared");
        ASSERT_EQ(alert.buttons.size(), 1u);
        EXPECT_EQ(alert.buttons[0].title, c.language == UILanguage::chinese ? "退出" : "Quit");
    }
}

}  // namespace
