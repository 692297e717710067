#pragma once

#include <functional>
#include <memory>

#include "platform/AlertPanel.h"
#include "platform/linux/terminal/TerminalSession.h"

namespace platform {

// Alerts drawn modally in the terminal. Without a terminal, or while the application is
// terminating, the answer is the last button's.
class TerminalAlertPanel final : public AlertPanel {
  public:
    TerminalAlertPanel(std::shared_ptr<TerminalSession> session, std::function<bool()> shouldAbort)
        : session_(std::move(session)), shouldAbort_(std::move(shouldAbort)) {}

    long runModal(const Alert& alert) override { return session_->runModal(alert, shouldAbort_); }

  private:
    std::shared_ptr<TerminalSession> session_;
    std::function<bool()> shouldAbort_;
};

}  // namespace platform
