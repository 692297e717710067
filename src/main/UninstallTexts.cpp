/*
 * Builds the alerts that the uninstall shows before and after its work, in Chinese or English.
 * Nothing here acts or keeps state: each function turns its arguments into an alert or a text, and
 * the caller runs it. The notice for a bundle that was not trashed gets its text from a separate
 * function, which picks one explanation from the facts and adds a login item note when needed.
 */
#include "main/UninstallTexts.h"

using Localization::localized;

namespace UninstallTexts {

platform::Alert confirmation(UILanguage lang) {
    platform::Alert alert;
    alert.alertStyle = platform::AlertStyle::warning;
    alert.messageText =
        localized(lang, "卸载奎纳虚拟显示器？", "Uninstall Quelna Virtual Display?");
    alert.informativeText = localized(
        lang,
        "将关闭虚拟屏幕、取消“登录时自动启动”、清理本组件的偏好与缓存，并尝试将应用程序移入废纸篓"
        "（不影响主程序「奎纳互联」及其镜像/单窗口投送功能）。",
        "This will disable any active virtual display, unregister Launch at Login, clear this "
        "component's preferences and caches, and move the app to the Trash. The main Quelna app "
        "and its Mirror / Single Window modes are not affected.");
    // Must stay the first button: presentUninstallFlow starts the uninstall on
    // alertFirstButtonReturn and takes every other answer as a Cancel. Swapping the two would make
    // Cancel uninstall.
    alert.addButtonWithTitle(localized(lang, "卸载并移入废纸篓", "Uninstall & Move to Trash"))
        .hasDestructiveAction = true;
    alert.addButtonWithTitle(localized(lang, "取消", "Cancel"));
    return alert;
}

// Shown only when the move worked but the login item could not be unregistered, so it always has
// an error to quote.
platform::Alert movedToTrashNotice(UILanguage lang, const std::string& loginItemError) {
    platform::Alert alert;
    alert.alertStyle = platform::AlertStyle::informational;
    alert.messageText = localized(lang, "已移入废纸篓", "Moved to Trash");
    if (lang == UILanguage::chinese) {
        alert.informativeText =
            "奎纳虚拟显示器已移入废纸篓并清理配置，但取消登录项时返回提示：" + loginItemError +
            "。如仍在登录项列表中看到它，请在“系统设置 → 通用 → 登录项与扩展”中移除。";
    } else {
        alert.informativeText =
            "Quelna Virtual Display was moved to the Trash and its preferences were cleared, "
            "though unregistering Launch at Login reported: " +
            loginItemError +
            ". Check System Settings → General → Login Items & Extensions if it still appears.";
    }
    alert.addButtonWithTitle(localized(lang, "好", "OK"));
    return alert;
}

// The text has up to three parts: a fixed opening, one reason why the program is still in place,
// and the login item note. The tests run from the most basic fact on: not a bundle, then a bundle
// the path rules refused, then a move that was tried and failed. mayTrash therefore matters only
// for a bundle, and the failure text only when mayTrash is true.
std::string clearedNoticeText(UILanguage lang, const ClearedFacts& facts) {
    const bool zh = lang == UILanguage::chinese;
    std::string text = localized(lang, "已停止虚拟显示器并清理本组件的登录项与配置文件。",
                                 "The virtual display has been stopped and this component's login "
                                 "item and preferences have been removed.");
    if (!facts.isBundle) {
        text += zh ? "\n\n程序本身（" + facts.bundlePath +
                         "）不是便携式应用，已保留原处；请用安装它的软件包管理器将其卸载。"
                   : "\n\nThe program itself (" + facts.bundlePath +
                         ") is not a portable app and stays where it is; remove it with the "
                         "package manager that installed it.";
    } else if (!facts.mayTrash) {
        text += zh ? "\n\n当前程序位于只读磁盘映像或系统保护路径（" + facts.bundlePath +
                         "），无法自动移入废纸篓。如仍保留副本，请在访达中手动删除应用程序包。"
                   : "\n\nThe app is running from a read-only disk image or protected path (" +
                         facts.bundlePath + ") and cannot be trashed automatically.";
    } else {
        // The description is put in brackets only when there is one. "disk full" gives "Could not
        // move the app to the Trash automatically (disk full).", and an empty one leaves out the
        // brackets. The sentence about Finder relies on the caller having selected the bundle
        // before it shows this alert.
        const std::string& d = facts.trashErrorDescription;
        if (zh) {
            text += "\n\n由于权限限制未能自动移入废纸篓";
            if (!d.empty())
                text += "（" + d + "）";
            text += "。已为你退出并打开访达，请在此窗口关闭后按 ⌘⌫ 将选中应用移入废纸篓。";
        } else {
            text += "\n\nCould not move the app to the Trash automatically";
            if (!d.empty())
                text += " (" + d + ")";
            text += ". Finder has selected the app — press ⌘⌫ after closing this dialog.";
        }
    }
    // Independent of the reason above, so it can follow any of the three. The test is whether an
    // error is present, not whether it has text: an empty one still adds the note.
    if (facts.loginItemError) {
        const std::string& e = *facts.loginItemError;
        text += zh ? "\n\n注意：取消登录项时遇到提示（" + e +
                         "），如有需要请到“系统设置 → 通用 → 登录项与扩展”确认。"
                   : "\n\nNote: Unregistering Launch at Login reported: " + e +
                         ". Check System Settings → General → Login Items & Extensions if needed.";
    }
    return text;
}

platform::Alert clearedNotice(UILanguage lang, const ClearedFacts& facts) {
    platform::Alert alert;
    alert.alertStyle = platform::AlertStyle::informational;
    alert.messageText = localized(lang, "已完成设置与登录项清理", "Settings & Login Item Cleared");
    alert.informativeText = clearedNoticeText(lang, facts);
    alert.addButtonWithTitle(localized(lang, "退出", "Quit"));
    return alert;
}

}  // namespace UninstallTexts
