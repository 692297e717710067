#pragma once

// The helper's user interface in a terminal, when standard input and output both are one.
// It draws one screen: the status line (the icon's symbol name and the tooltip), the open
// menu, and a modal alert. Keys:
//   status line:  Enter, space or "m" clicks the status button (opens the menu)
//   menu:         a number chooses an item (Enter after a number that could go on, e.g. "1"
//                 when there are 10 or more), a key equivalent chooses its item, a submenu
//                 item expands its submenu, Esc or "m" closes (or collapses the submenu)
//   alert:        a number chooses a button; Esc chooses the last one
// Disabled items are dimmed and have no number; checked items carry a check mark. The
// terminal is switched to non-canonical input without echo while in use and restored after.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AlertPanel.h"
#include "platform/Dispatch.h"
#include "platform/Menu.h"
#include "platform/StatusBar.h"

namespace platform {

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
  public:
    // Over the process's standard input and output.
    static std::shared_ptr<TerminalSession> create();
    // Over other descriptors; `interactive` says whether it may draw and read keys.
    static std::shared_ptr<TerminalSession> create(int inputFd, int outputFd, bool interactive);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    bool isInteractive() const { return interactive_; }

    // The status line; `setStatusAction` makes it clickable.
    void showStatusLine();
    void setStatusImage(std::optional<SymbolImage> image);
    void setStatusDisabled(bool disabled);
    void setStatusToolTip(std::string toolTip);
    void setStatusHighlighted(bool highlighted);
    void setStatusAction(std::function<void()> action);
    size_t statusLineWidth() const;

    // Opens a menu (it stays open until an item is chosen or it is closed).
    void openMenu(std::shared_ptr<Menu> menu);
    bool isMenuOpen() const { return menu_ != nullptr; }

    // Shows the alert and waits, running main-queue work meanwhile. `shouldAbort` ends the
    // wait with the last button's answer (the application is terminating).
    long runModal(const Alert& alert, const std::function<bool()>& shouldAbort);

    // Feeds key bytes as if typed (the read source uses it; tests may too).
    void feed(std::string_view bytes);
    // The current screen's text, escape sequences included.
    std::string screen() const;
    // Puts the terminal back as it was.
    void restore();

  private:
    TerminalSession(int inputFd, int outputFd, bool interactive);

    struct ModalState {
        Alert alert;
        std::optional<long> answer;
    };

    void enterInteractiveMode();
    void render();
    void readInput();
    void handleMenuKey(char c);
    void chooseMenuNumber(size_t number);
    void closeMenu();
    std::vector<size_t> selectableIndices() const;
    const std::vector<MenuItem>& currentItems() const;
    void handleModalKey(char c);
    long lastButtonAnswer(const Alert& alert) const;

    const int inputFd_;
    const int outputFd_;
    const bool interactive_;
    bool modeEntered_ = false;
    bool savedValid_ = false;
    std::vector<unsigned char> savedTermios_;
    std::shared_ptr<DispatchSource> inputSource_;

    bool statusShown_ = false;
    std::optional<SymbolImage> statusImage_;
    bool statusDisabled_ = false;
    bool statusHighlighted_ = false;
    std::string statusToolTip_;
    std::function<void()> statusAction_;

    std::shared_ptr<Menu> menu_;
    std::optional<size_t> expanded_;
    std::string typed_;

    std::optional<ModalState> modal_;
    std::string pendingEscape_;
};

}  // namespace platform
