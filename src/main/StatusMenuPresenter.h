#pragma once

// The status item, its icon and tooltip, and the status menu: built afresh from one engine
// snapshot each time (StatusMenuModel says what it holds), handed to the platform's menu,
// and the chosen item's action run. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/EngineMenuSnapshot.h"
#include "engine/VirtualDisplayEngine.h"
#include "main/DisplayPreset.h"
#include "main/Localization.h"
#include "main/StatusMenuItem.h"
#include "main/StatusMenuModel.h"
#include "platform/AlertPanel.h"
#include "platform/Dispatch.h"
#include "platform/Locale.h"
#include "platform/LoginItemService.h"
#include "platform/Menu.h"
#include "platform/StatusBar.h"
#include "platform/Workspace.h"

class StatusMenuPresenter : public platform::MenuDelegate,
                            public std::enable_shared_from_this<StatusMenuPresenter> {
  public:
    struct Environment {
        std::shared_ptr<VirtualDisplayEngine> engine;
        std::vector<DisplayPreset> presets = DisplayPreset::standardPresets();
        std::shared_ptr<platform::StatusBar> statusBar;
        std::shared_ptr<platform::Locale> locale;
        std::shared_ptr<platform::LoginItemService> loginItem;
        std::shared_ptr<platform::Workspace> workspace;
        // Where the main thread's work runs; the main queue when null.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // Shows a notice at once, without waiting for it to be read.
        std::function<void(platform::Alert)> showNotice;
        // What the uninstall and quit items do beyond this menu.
        std::function<void()> uninstall;
        std::function<void()> quit;
    };

    static std::shared_ptr<StatusMenuPresenter> create(Environment environment);

    // Creates the status item, shows the icon and makes the button open the menu.
    void showStatusItem();
    bool hasStatusItem() const { return statusItem_ != nullptr; }

    void refreshStatusIcon();
    std::string statusSummaryText(const EngineMenuSnapshot& snapshot);
    void openStatusMenu();
    void menuDidClose(platform::Menu& menu) override;

    // What choosing `item` does; the menu's items call it, and tests may.
    void perform(StatusMenuAction action, const platform::MenuItem& item);

    struct Passkey {};
    StatusMenuPresenter(Passkey, Environment environment);

  private:
    void assertOnMainThread() const;
    UILanguage language() const;
    StatusMenuFacts menuFacts(const EngineMenuSnapshot& snapshot) const;
    platform::MenuItem platformItem(const StatusMenuItem& item);
    std::shared_ptr<platform::StatusBarButton> button() const;

    void selectPreset(const platform::MenuItem& item);
    void selectArrangement(const platform::MenuItem& item);
    void toggleLaunchAtLogin();
    void toggleQuitWithQuelna();
    void openSystemDisplaySettings();
    void tell(const std::string& title, const std::string& text);

    Environment env_;
    std::shared_ptr<platform::StatusItem> statusItem_;
};
