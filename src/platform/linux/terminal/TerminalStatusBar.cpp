/*
 * Fits the status bar interfaces onto the one status line that a terminal session draws. The
 * status item only carries its button, and the button holds no display state: each call is passed
 * to the shared session. Making the button shows the line, so asking for an item already changes
 * the screen.
 */
#include "platform/linux/terminal/TerminalStatusBar.h"

namespace platform {
namespace {

class TerminalStatusButton final : public StatusBarButton {
  public:
    explicit TerminalStatusButton(std::shared_ptr<TerminalSession> session)
        : session_(std::move(session)) {
        session_->showStatusLine();
    }
    void setImage(std::optional<SymbolImage> image) override {
        session_->setStatusImage(std::move(image));
    }
    void setAppearsDisabled(bool disabled) override { session_->setStatusDisabled(disabled); }
    void setToolTip(const std::string& toolTip) override { session_->setStatusToolTip(toolTip); }
    void highlight(bool flag) override { session_->setStatusHighlighted(flag); }
    Size bounds() const override {
        return Size{static_cast<double>(session_->statusLineWidth()), 1.0};
    }
    void setAction(std::function<void()> action) override {
        session_->setStatusAction(std::move(action));
    }
    // The menu is drawn below the status line whatever the location.
    void popUpMenu(std::shared_ptr<Menu> menu, std::optional<size_t>, Point) override {
        session_->openMenu(std::move(menu));
    }

  private:
    std::shared_ptr<TerminalSession> session_;
};

class TerminalStatusItem final : public StatusItem {
  public:
    explicit TerminalStatusItem(std::shared_ptr<StatusBarButton> button)
        : button_(std::move(button)) {}
    std::shared_ptr<StatusBarButton> button() override { return button_; }

  private:
    std::shared_ptr<StatusBarButton> button_;
};

}  // namespace

std::shared_ptr<StatusItem> TerminalStatusBar::statusItemWithLength(double) {
    std::shared_ptr<StatusBarButton> button;
    // Callers must expect an item whose button() is null: a session that is not interactive gets
    // no button, so showStatusLine() is not called from here.
    if (session_->isInteractive())
        button = std::make_shared<TerminalStatusButton>(session_);
    return std::make_shared<TerminalStatusItem>(std::move(button));
}

}  // namespace platform
