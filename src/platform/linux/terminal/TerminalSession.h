#pragma once

// The helper's user interface in a terminal, when standard input and output both are one.
// It shows one screen (TerminalRenderer): the status line, the open menu below it
// (TerminalMenuNavigator says what each key does there), and a modal alert, in which a
// number chooses a button and Esc the last one. Keys are decoded by TerminalKeyDecoder;
// an Esc that might begin an escape sequence counts as Esc when the next read shows it does
// not, or when nothing follows within `loneEscapeDelay`. The terminal is switched while in
// use (TerminalMode) and put back by restore() or the destructor, and also while the helper
// is stopped with Ctrl-Z; on `fg` it is switched again and the screen redrawn at once, as it
// is when the terminal changes size. Its own texts follow the locale's language.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AlertPanel.h"
#include "platform/Dispatch.h"
#include "platform/Locale.h"
#include "platform/Menu.h"
#include "platform/StatusBar.h"
#include "platform/Timer.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/terminal/TerminalKeyDecoder.h"
#include "platform/linux/terminal/TerminalMenuNavigator.h"
#include "platform/linux/terminal/TerminalMode.h"
#include "platform/linux/terminal/TerminalRenderer.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
  public:
    // How long an Esc waits for the rest of a sequence before it counts as Esc.
    static constexpr double loneEscapeDelay = 0.05;
    // Starts a one-shot wait of `seconds` that calls `fire` on the main queue; dropping or
    // invalidating the answer cancels it. Tests pass one they fire themselves.
    using TimerFactory =
        std::function<std::shared_ptr<Timer>(double seconds, std::function<void()> fire)>;

    // Over the process's standard input and output.
    static std::shared_ptr<TerminalSession> create();
    // Over other descriptors (not owned); `interactive` says whether it may draw and read
    // keys. Without `timers`, a main-queue timer.
    static std::shared_ptr<TerminalSession> create(int inputFd, int outputFd, bool interactive,
                                                   TimerFactory timers = {});
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;

    // Call first in main(), before any thread starts, when the helper may run in a terminal:
    // Ctrl-Z, `fg` and size changes are then read on the main queue instead of stopping the
    // process with the terminal still switched. Does nothing without a terminal.
    static void prepareJobControl();

    // Where the language of the session's own texts comes from; Chinese without one.
    void setLocale(std::shared_ptr<Locale> locale) { locale_ = std::move(locale); }
    // Fixes the size the screen is drawn for (tests); else the terminal's own.
    void setScreenSize(size_t columns, size_t rows) { fixedSize_ = {columns, rows}; }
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
    bool isMenuOpen() const { return navigator_.has_value(); }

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
    TerminalSession(int inputFd, int outputFd, bool interactive, TimerFactory timers);

    struct ModalState {
        Alert alert;
        std::optional<long> answer;
    };

    void enterInteractiveMode();
    void watchJobControl();
    void jobControlSignalled();
    void render();
    TerminalRenderer::Layout layout() const;
    void scrollBy(int lines);
    void readInput();
    [[nodiscard]] SysResult<size_t> readSome(char* buffer, size_t size);
    void press(const TerminalKey& key);
    void pressInMenu(const TerminalKey& key);
    void pressInModal(const TerminalKey& key);
    void closeMenu();
    void armLoneEscape();
    void loneEscapeTimedOut();
    long lastButtonAnswer(const Alert& alert) const;

    const int inputFd_;
    const int outputFd_;
    const bool interactive_;
    TimerFactory timers_;
    std::unique_ptr<TerminalMode> mode_;
    std::shared_ptr<DispatchSource> inputSource_;

    TerminalRenderer::StatusLine status_;
    std::function<void()> statusAction_;

    std::shared_ptr<Menu> menu_;
    std::optional<TerminalMenuNavigator> navigator_;
    std::optional<ModalState> modal_;

    TerminalKeyDecoder decoder_;
    std::shared_ptr<Timer> loneEscapeTimer_;

    std::shared_ptr<Locale> locale_;
    std::optional<std::pair<size_t, size_t>> fixedSize_;
    size_t scroll_ = 0;
    size_t maxScroll_ = 0;
    UniqueFd jobSignalFd_;
    std::shared_ptr<DispatchSource> jobSignalSource_;
};

}  // namespace platform
