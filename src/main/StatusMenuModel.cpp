/*
 * Builds the status menu and its texts from a StatusMenuFacts value and keeps no state, so equal
 * facts and presets give equal results. menuItems() lays out the rows from top to bottom and takes
 * its status and notice lines from statusSummaryText() and noticeLine(). toolTipText() joins the
 * same two, so menu and tooltip agree in wording. A display that is not in manual mode counts as
 * linked, which locks the presets and arrangements but not the row that disables the display.
 */
#include "main/StatusMenuModel.h"

using Localization::localized;

namespace StatusMenuModel {
namespace {

// Leaves action at none and enabled at false, the defaults of StatusMenuItem, so the row only
// shows text.
StatusMenuItem infoLine(std::string identifier, std::string title) {
    StatusMenuItem item;
    item.identifier = std::move(identifier);
    item.title = std::move(title);
    return item;
}

StatusMenuItem separator() {
    StatusMenuItem item;
    item.isSeparator = true;
    return item;
}

// Enabled from the start. Rows that can be locked, such as presets and arrangements, are filled in
// by hand in menuItems() instead.
StatusMenuItem actionItem(std::string identifier, std::string title, StatusMenuAction action) {
    StatusMenuItem item;
    item.identifier = std::move(identifier);
    item.title = std::move(title);
    item.action = action;
    item.enabled = true;
    return item;
}

}  // namespace

std::string statusSymbolName(const StatusMenuFacts& facts) {
    return facts.snapshot.hasDisplay ? symbolWithDisplay : symbolWithoutDisplay;
}

std::string accessibilityDescription(UILanguage language) {
    return localized(language, "奎纳虚拟屏幕组件", "Quelna Virtual Display");
}

// The cases are tested in order: a display that exists is reported even if
// virtualDisplaysSupported is false, and that flag only chooses between the two texts for no
// display. A manual 1920 by 1080 display gives "Active: 1920×1080 HiDPI (Standalone)" in English.
std::string statusSummaryText(const StatusMenuFacts& facts) {
    const UILanguage lang = facts.language;
    if (facts.snapshot.hasDisplay) {
        const std::string label = facts.snapshot.isManualMode
                                      ? localized(lang, "独立手动", "Standalone")
                                      : localized(lang, "Quelna 联动中", "Linked to Quelna");
        const std::string size = std::to_string(facts.snapshot.logicalWidth) + "×" +
                                 std::to_string(facts.snapshot.logicalHeight);
        if (lang == UILanguage::chinese)
            return "虚拟副屏运行中：" + size + " HiDPI（" + label + "）";
        return "Active: " + size + " HiDPI (" + label + ")";
    }
    if (facts.virtualDisplaysSupported) {
        return localized(lang, "状态：已就绪（等待副屏请求或手动开启）",
                         "Status: Ready (Waiting or select preset)");
    }
    return localized(lang, "当前系统不支持虚拟显示器接口",
                     "Virtual display unavailable on this macOS");
}

// Empty means that no error is recorded. An error that is present but has empty text still gives
// the prefix, which matches menuItems(), where the row depends on lastError being present and not
// on its text.
std::string noticeLine(const StatusMenuFacts& facts) {
    if (!facts.snapshot.lastError)
        return {};
    return localized(facts.language, "提示：", "Notice: ") + *facts.snapshot.lastError;
}

// The line break is added only along with a notice, so the tooltip has no blank last line when
// there is no error.
std::string toolTipText(const StatusMenuFacts& facts) {
    const std::string notice = noticeLine(facts);
    return statusSummaryText(facts) + (notice.empty() ? std::string() : "\n" + notice);
}

std::string ipcPortBoundMessage(UILanguage language) {
    return localized(language, "IPC 端口已被占用（可能已有实例运行）", "IPC port already bound");
}

// An empty directory means that no folder can be named, and the sentence then leaves the place
// out.
std::string missingTrustAnchorsMessage(UILanguage language, const std::string& directory) {
    if (language == UILanguage::chinese) {
        return directory.empty() ? std::string("未找到信任锚，主程序的请求都会被拒绝")
                                 : "在 " + directory + " 中未找到信任锚，主程序的请求都会被拒绝";
    }
    return directory.empty()
               ? std::string("No trust anchors found: every host request is refused")
               : "No trust anchors found in " + directory + ": every host request is refused";
}

// An empty program name selects the general text; otherwise the message names the program that was
// looked for.
std::string displaySettingsUnavailableMessage(UILanguage language, const std::string& program) {
    if (program.empty()) {
        return localized(language, "无法打开显示器设置：未安装可用的设置程序",
                         "Could not open the display settings: no settings program is installed");
    }
    return localized(language, "无法打开显示器设置：未安装 " + program,
                     "Could not open the display settings: " + program + " is not installed");
}

// Each language has its own sentence because the order of the parts differs: Chinese names the
// file before the line to add, English after it. In Chinese a file name gets a space on both
// sides, while the general words used for an empty configFile get none.
std::string manualStartMessage(UILanguage language, const platform::LoginItemManualStart& start) {
    if (language == UILanguage::chinese) {
        return start.desktop + " 不会自动启动登录项：请在" +
               (start.configFile.empty() ? std::string("其配置文件") : " " + start.configFile + " ") +
               "中加入一行 " + start.line + "（或 " + start.startAllLine + "，启动全部登录项）";
    }
    return start.desktop + " does not start login items by itself: add the line " + start.line +
           " to " + (start.configFile.empty() ? std::string("its configuration") : start.configFile) +
           " (or " + start.startAllLine + ", which starts them all)";
}

std::string arrangementTitle(DisplayArrangement arrangement, UILanguage language) {
    switch (arrangement) {
        case DisplayArrangement::bottom:
            return localized(language, "主屏下方", "Below Main Display");
        case DisplayArrangement::right:
            return localized(language, "主屏右侧", "Right of Main Display");
        case DisplayArrangement::left:
            return localized(language, "主屏左侧", "Left of Main Display");
        case DisplayArrangement::top:
            return localized(language, "主屏上方", "Above Main Display");
    }
    // Reached only by a value outside the four enumerators; the title is then empty.
    return {};
}

// The order of the push_back calls is the order on screen. The notice and login rows can be
// absent, which shifts the rows after them, so find a row by its identifier and not by its
// position.
std::vector<StatusMenuItem> menuItems(const StatusMenuFacts& facts,
                                      const std::vector<DisplayPreset>& presets) {
    const UILanguage lang = facts.language;
    // True while a display exists that was not started by hand. With no display it is false, so
    // presets and arrangements can then be chosen.
    const bool linked = facts.snapshot.hasDisplay && !facts.snapshot.isManualMode;
    std::vector<StatusMenuItem> items;

    items.push_back(infoLine(
        "version",
        localized(lang, "奎纳虚拟显示器 ", "Quelna Virtual Display ") + facts.helperVersion));
    items.push_back(infoLine("status", statusSummaryText(facts)));
    if (facts.snapshot.lastError)
        items.push_back(infoLine("notice", noticeLine(facts)));
    items.push_back(separator());

    for (size_t i = 0; i < presets.size(); ++i) {
        const DisplayPreset& preset = presets[i];
        StatusMenuItem item;
        item.identifier = "preset." + std::to_string(i);
        item.title = lang == UILanguage::chinese ? preset.titleZh : preset.titleEn;
        item.action = linked ? StatusMenuAction::none : StatusMenuAction::selectPreset;
        item.enabled = !linked;
        // The tag is the index in `presets`, so whoever handles the choice must look it up in the
        // same list in the same order.
        item.tag = static_cast<long>(i);
        if (linked) {
            item.toolTip = localized(lang, "请在奎纳互联的副屏设置中调整桌面大小。",
                                     "Change the desktop size in Quelna’s display settings.");
        }
        // The check mark needs a manual display and both sizes equal. Without the first two tests,
        // sizes left in the snapshot could mark a preset while no display runs or while it is
        // linked. A manual size that matches no preset leaves them all unmarked.
        item.checked = facts.snapshot.hasDisplay && facts.snapshot.isManualMode &&
                       preset.logicalWidth == facts.snapshot.logicalWidth &&
                       preset.logicalHeight == facts.snapshot.logicalHeight;
        items.push_back(std::move(item));
    }

    StatusMenuItem disable;
    disable.identifier = "disable";
    disable.title = localized(lang, "关闭虚拟屏幕", "Disable Virtual Display");
    // Depends on hasDisplay alone and not on linked, so a linked display can be disabled from here
    // as well.
    disable.action =
        facts.snapshot.hasDisplay ? StatusMenuAction::disableDisplay : StatusMenuAction::none;
    disable.enabled = facts.snapshot.hasDisplay;
    items.push_back(std::move(disable));

    StatusMenuItem arrangement;
    arrangement.identifier = "arrangement";
    arrangement.title = localized(lang, "副屏相对主屏位置", "Position Relative to Main Display");
    // The parent row stays enabled and has no action of its own. When linked, only the rows inside
    // are locked, so the submenu still shows the current position.
    arrangement.enabled = true;
    arrangement.hasSubmenu = true;
    for (size_t row = 0; row < DisplayGeometryCalculator::allArrangements.size(); ++row) {
        const DisplayArrangement value = DisplayGeometryCalculator::allArrangements[row];
        StatusMenuItem sub;
        sub.identifier = "arrangement." + std::string(DisplayGeometryCalculator::rawValue(value));
        sub.title = arrangementTitle(value, lang);
        sub.action = linked ? StatusMenuAction::none : StatusMenuAction::selectArrangement;
        sub.enabled = !linked;
        sub.tag = static_cast<long>(row);
        // The raw value goes along with the choice, so the arrangement can be told without reading
        // the title, which changes with the language.
        sub.representedObject = std::string(DisplayGeometryCalculator::rawValue(value));
        // Marked from the snapshot whether or not a display exists, so the position in force can
        // be seen before one is started.
        sub.checked = facts.snapshot.arrangement == value;
        arrangement.submenu.push_back(std::move(sub));
    }
    items.push_back(std::move(arrangement));
    items.push_back(separator());

    // Without the service the row is left out altogether rather than shown disabled.
    if (facts.loginItemServiceAvailable) {
        StatusMenuItem login =
            actionItem("launchAtLogin", localized(lang, "登录时自动启动", "Launch at Login"),
                       StatusMenuAction::toggleLaunchAtLogin);
        // Any status other than enabled shows as unchecked, yet the row stays selectable.
        login.checked = facts.loginItemStatus == platform::LoginItemStatus::enabled;
        items.push_back(std::move(login));
    }
    StatusMenuItem quitWith =
        actionItem("quitWithQuelna", localized(lang, "随奎纳互联退出", "Quit When Quelna Quits"),
                   StatusMenuAction::toggleQuitWithQuelna);
    quitWith.checked = facts.snapshot.quitWithQuelna;
    items.push_back(std::move(quitWith));
    items.push_back(actionItem("displaySettings",
                               localized(lang, "打开系统显示器设置…", "Open Displays Settings…"),
                               StatusMenuAction::openSystemDisplaySettings));
    items.push_back(separator());
    items.push_back(actionItem(
        "uninstall", localized(lang, "卸载奎纳虚拟显示器…", "Uninstall Quelna Virtual Display…"),
        StatusMenuAction::uninstallHelper));
    StatusMenuItem quit =
        actionItem("quit", localized(lang, "退出奎纳虚拟显示器", "Quit Quelna Virtual Display"),
                   StatusMenuAction::quitHelper);
    quit.keyEquivalent = "q";
    items.push_back(std::move(quit));
    return items;
}

}  // namespace StatusMenuModel
