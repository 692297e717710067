#include "main/StatusMenuPresenter.h"

#include <cctype>

#include "main/MainThread.h"
#include "platform/Check.h"

namespace {

// The URL has a scheme and something after it.
bool isValidURL(const std::string& url) {
    // Only the first colon counts: it may be neither the first nor the last character, so ":x" and
    // "x:" both fail.
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == url.size())
        return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        // The cast is needed because the character functions have undefined behaviour for negative
        // char values other than EOF.
        const bool ok =
            std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        // The scheme may contain digits but must begin with a letter, so "a1:x" passes and "1a:x"
        // does not.
        if (!ok || (i == 0 && !std::isalpha(static_cast<unsigned char>(c))))
            return false;
    }
    return url.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::shared_ptr<StatusMenuPresenter> StatusMenuPresenter::create(Environment environment) {
    // Ownership by a shared_ptr is required: without it weak_from_this gives an empty pointer, and
    // the button and menu handlers would do nothing.
    return std::make_shared<StatusMenuPresenter>(Passkey{}, std::move(environment));
}

StatusMenuPresenter::StatusMenuPresenter(Passkey, Environment environment)
    : env_(std::move(environment)) {
    // assertOnMainThread dereferences the queue, so it must be set before any other method runs.
    if (!env_.mainQueue)
        env_.mainQueue = platform::DispatchQueue::main();
}

void StatusMenuPresenter::assertOnMainThread() const {
    QVD_CHECK(MainThread::isCurrent(*env_.mainQueue),
              "the status menu runs on the main thread only");
}

UILanguage StatusMenuPresenter::language() const {
    // Without a locale the list is empty, which selects Chinese. The language is looked up at each
    // call and not kept here.
    return Localization::languageFor(env_.locale ? env_.locale->preferredLanguages()
                                                 : std::vector<std::string>{});
}

std::shared_ptr<platform::StatusBarButton> StatusMenuPresenter::button() const {
    // Null until showStatusItem has stored a status item; callers test for it.
    return statusItem_ ? statusItem_->button() : nullptr;
}

void StatusMenuPresenter::showStatusItem() {
    assertOnMainThread();
    // Must be stored before the refresh, which reaches the button through statusItem_.
    statusItem_ = env_.statusBar->statusItemWithLength(platform::variableStatusItemLength);
    refreshStatusIcon();
    if (auto b = button()) {
        // A strong pointer in the action would keep the presenter alive for as long as the button
        // keeps its action.
        std::weak_ptr<StatusMenuPresenter> weak = weak_from_this();
        b->setAction([weak] {
            if (auto self = weak.lock())
                self->openStatusMenu();
        });
    }
}

StatusMenuFacts StatusMenuPresenter::menuFacts(const EngineMenuSnapshot& snapshot) const {
    StatusMenuFacts facts;
    facts.snapshot = snapshot;
    facts.helperVersion = env_.engine->helperVersion;
    facts.virtualDisplaysSupported = env_.engine->isSupportedOnCurrentSystem();
    // The service may be absent altogether. Its status is asked only when it is available;
    // otherwise notRegistered stands in.
    facts.loginItemServiceAvailable = env_.loginItem && env_.loginItem->isAvailable();
    facts.loginItemStatus = facts.loginItemServiceAvailable
                                ? env_.loginItem->status()
                                : platform::LoginItemStatus::notRegistered;
    facts.language = language();
    return facts;
}

std::string StatusMenuPresenter::statusSummaryText(const EngineMenuSnapshot& snapshot) {
    // Fills only the three facts that the summary reads; the version and login item fields keep
    // their defaults.
    StatusMenuFacts facts;
    facts.snapshot = snapshot;
    facts.virtualDisplaysSupported = env_.engine->isSupportedOnCurrentSystem();
    facts.language = language();
    return StatusMenuModel::statusSummaryText(facts);
}

void StatusMenuPresenter::refreshStatusIcon() {
    assertOnMainThread();
    auto b = button();
    if (!b)
        return;
    const EngineMenuSnapshot snapshot = env_.engine->snapshotForMenu();
    const std::string symbol = snapshot.hasDisplay ? StatusMenuModel::symbolWithDisplay
                                                   : StatusMenuModel::symbolWithoutDisplay;
    auto image = env_.statusBar->imageWithSystemSymbolName(
        symbol, StatusMenuModel::accessibilityDescription(language()));
    if (image)
        image->isTemplate = true;
    b->setImage(image);
    b->setAppearsDisabled(!snapshot.hasDisplay);
    StatusMenuFacts facts;
    facts.snapshot = snapshot;
    facts.virtualDisplaysSupported = env_.engine->isSupportedOnCurrentSystem();
    facts.language = language();
    b->setToolTip(StatusMenuModel::toolTipText(facts));
}

platform::MenuItem StatusMenuPresenter::platformItem(const StatusMenuItem& description) {
    if (description.isSeparator)
        return platform::MenuItem::separatorItem();
    platform::MenuItem item;
    item.identifier = description.identifier;
    item.title = description.title;
    item.keyEquivalent = description.keyEquivalent;
    item.tag = description.tag;
    item.enabled = description.enabled;
    item.checked = description.checked;
    item.toolTip = description.toolTip;
    item.representedObject = description.representedObject;
    // An item without an action gets no handler, as with information lines and the entries of a
    // linked display.
    if (description.action != StatusMenuAction::none) {
        std::weak_ptr<StatusMenuPresenter> weak = weak_from_this();
        // Copied out because the description belongs to a list that is gone once openStatusMenu
        // returns, while the handler lives on with the item.
        const StatusMenuAction action = description.action;
        item.action = [weak, action](const platform::MenuItem& chosen) {
            if (auto self = weak.lock())
                self->perform(action, chosen);
        };
    }
    if (description.hasSubmenu) {
        item.submenu = std::make_shared<platform::Menu>();
        // Recurses for each child, so nested submenus would be converted the same way.
        for (const auto& sub : description.submenu)
            item.submenu->addItem(platformItem(sub));
    }
    return item;
}

void StatusMenuPresenter::openStatusMenu() {
    assertOnMainThread();
    auto b = button();
    if (!b)
        return;
    auto menu = std::make_shared<platform::Menu>();
    // The menu is rebuilt at each opening, so its checks and titles show the state at that moment
    // and do not follow later changes while it is open.
    const auto items =
        StatusMenuModel::menuItems(menuFacts(env_.engine->snapshotForMenu()), env_.presets);
    for (const auto& description : items)
        menu->addItem(platformItem(description));
    // The delegate and the highlight are set before the menu pops up, so that menuDidClose can
    // undo the highlight however soon the menu closes.
    menu->setDelegate(weak_from_this());
    b->highlight(true);
    b->popUpMenu(menu, std::nullopt, platform::Point{0, b->bounds().height});
}

void StatusMenuPresenter::menuDidClose(platform::Menu&) {
    assertOnMainThread();
    if (auto b = button())
        b->highlight(false);
}

void StatusMenuPresenter::perform(StatusMenuAction action, const platform::MenuItem& item) {
    assertOnMainThread();
    switch (action) {
        case StatusMenuAction::none:
            return;
        case StatusMenuAction::selectPreset:
            return selectPreset(item);
        case StatusMenuAction::selectArrangement:
            return selectArrangement(item);
        case StatusMenuAction::disableDisplay:
            return env_.engine->disableAsync();
        case StatusMenuAction::toggleLaunchAtLogin:
            return toggleLaunchAtLogin();
        case StatusMenuAction::toggleQuitWithQuelna:
            return toggleQuitWithQuelna();
        case StatusMenuAction::openSystemDisplaySettings:
            return openSystemDisplaySettings();
        case StatusMenuAction::uninstallHelper:
            // Both this callback and quit are optional; without one, choosing the item has no
            // effect.
            if (env_.uninstall)
                env_.uninstall();
            return;
        case StatusMenuAction::quitHelper:
            if (env_.quit)
                env_.quit();
            return;
    }
}

void StatusMenuPresenter::selectPreset(const platform::MenuItem& item) {
    // The tag is checked before it is used as an index: negative values go first, as the cast
    // would turn them into huge numbers. With the standard presets, tag 1 requests 1440 by 900.
    if (item.tag < 0 || static_cast<size_t>(item.tag) >= env_.presets.size())
        return;
    const DisplayPreset& preset = env_.presets[static_cast<size_t>(item.tag)];
    env_.engine->enableManualPreset(preset.logicalWidth, preset.logicalHeight);
}

void StatusMenuPresenter::selectArrangement(const platform::MenuItem& item) {
    if (!item.representedObject)
        return;
    // Text that names no arrangement is ignored, and the engine keeps its current one.
    if (auto arrangement =
            DisplayGeometryCalculator::arrangementFromRawValue(*item.representedObject)) {
        env_.engine->updateArrangement(*arrangement);
    }
}

void StatusMenuPresenter::toggleLaunchAtLogin() {
    std::string error;
    const bool enabling = env_.loginItem->status() != platform::LoginItemStatus::enabled;
    const bool ok = enabling ? env_.loginItem->registerAndReturnError(error)
                             : env_.loginItem->unregisterAndReturnError(error);
    if (!ok) {
        env_.engine->setLastError(error);
        return;
    }
    // Registered where the desktop starts no login items: it says what to add instead.
    if (enabling) {
        if (auto start = env_.loginItem->manualStart()) {
            const std::string message = StatusMenuModel::manualStartMessage(language(), *start);
            env_.engine->setLastError(message);
            tell(Localization::localized(language(), "登录时自动启动", "Launch at Login"), message);
            return;
        }
    }
    env_.engine->setLastError(std::nullopt);
}

void StatusMenuPresenter::toggleQuitWithQuelna() {
    // Inverts the engine's current value, not the item's check mark, which may be out of date by
    // the time it is chosen.
    env_.engine->setQuitWithQuelna(!env_.engine->snapshotForMenu().quitWithQuelna);
}

void StatusMenuPresenter::openSystemDisplaySettings() {
    const std::string url = platform::displaysSettingsURL;
    if (!isValidURL(url) || env_.workspace->openURL(url))
        return;
    // Choosing the item and seeing nothing happen tells nobody anything: it is said at once,
    // and stays in the menu's notice line.
    const std::string message = StatusMenuModel::displaySettingsUnavailableMessage(
        language(), env_.workspace->displaySettingsProgram());
    env_.engine->setLastError(message);
    tell(Localization::localized(language(), "打开系统显示器设置…", "Open Displays Settings…"),
         message);
}

void StatusMenuPresenter::tell(const std::string& title, const std::string& text) {
    if (!env_.showNotice)
        return;
    platform::Alert alert;
    alert.alertStyle = platform::AlertStyle::informational;
    alert.messageText = title;
    alert.informativeText = text;
    alert.addButtonWithTitle(Localization::localized(language(), "好", "OK"));
    env_.showNotice(std::move(alert));
}
