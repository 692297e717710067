#pragma once

// The status bar in a terminal: one status item whose button is the session's status line.
// Without a terminal the item has no button, so nothing can open the menu.

#include <memory>

#include "platform/StatusBar.h"
#include "platform/linux/terminal/TerminalSession.h"

namespace platform {

class TerminalStatusBar final : public StatusBar {
  public:
    explicit TerminalStatusBar(std::shared_ptr<TerminalSession> session)
        : session_(std::move(session)) {}

    std::shared_ptr<StatusItem> statusItemWithLength(double length) override;
    // Symbol images are drawn by name, so every name has one.
    std::optional<SymbolImage> imageWithSystemSymbolName(
        const std::string& name, const std::string& accessibilityDescription) override {
        return SymbolImage{name, accessibilityDescription, false};
    }

  private:
    std::shared_ptr<TerminalSession> session_;
};

}  // namespace platform
