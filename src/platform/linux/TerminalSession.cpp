/*
 * Runs the terminal side of the status item, its menu and modal alerts. Input bytes go from the
 * read source, or from the modal loop, through the key decoder to the alert, the open menu or the
 * status line, in that order of precedence. State changes end in a full redraw, which writes
 * nothing until interactive mode has been entered. A modal alert runs its own loop and drains the
 * main queue there, so timers and other queued work go on while it waits.
 */
#include "platform/linux/TerminalSession.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/FileDescriptors.h"
#include "platform/linux/MainQueueTimer.h"

namespace platform {

// Both ends must be terminals: with input or output redirected the session is not interactive,
// menus do not open and alerts return their last button at once.
std::shared_ptr<TerminalSession> TerminalSession::create() {
    const bool interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
    return create(STDIN_FILENO, STDOUT_FILENO, interactive);
}

std::shared_ptr<TerminalSession> TerminalSession::create(int inputFd, int outputFd,
                                                         bool interactive, TimerFactory timers) {
    if (!timers) {
        timers = [](double seconds, std::function<void()> fire) -> std::shared_ptr<Timer> {
            return std::make_shared<MainQueueTimer>(seconds, false, std::move(fire));
        };
    }
    return std::shared_ptr<TerminalSession>(
        new TerminalSession(inputFd, outputFd, interactive, std::move(timers)));
}

TerminalSession::TerminalSession(int inputFd, int outputFd, bool interactive, TimerFactory timers)
    : inputFd_(inputFd),
      outputFd_(outputFd),
      interactive_(interactive),
      timers_(std::move(timers)) {}

TerminalSession::~TerminalSession() {
    restore();
}

void TerminalSession::enterInteractiveMode() {
    if (!interactive_ || mode_)
        return;
    mode_ = std::make_unique<TerminalMode>(inputFd_, outputFd_);
    // The handler holds the session weakly, so the input source does not keep it alive.
    // weak_from_this needs the session to be owned by a shared_ptr already, which create() sees
    // to.
    std::weak_ptr<TerminalSession> weak = weak_from_this();
    inputSource_ = DispatchSource::makeRead(inputFd_, DispatchQueue::main());
    if (inputSource_) {
        inputSource_->setEventHandler([weak] {
            if (auto self = weak.lock())
                self->readInput();
        });
        inputSource_->setCancelHandler([] {});
        inputSource_->resume();
    }
}

// Does nothing when interactive mode was not entered or has been left, so the destructor can call
// it after an explicit call. The source and the timer are stopped before mode_ goes, and from then
// on render() writes nothing.
void TerminalSession::restore() {
    if (!mode_)
        return;
    if (inputSource_)
        inputSource_->cancel();
    inputSource_.reset();
    if (loneEscapeTimer_)
        loneEscapeTimer_->invalidate();
    loneEscapeTimer_.reset();
    mode_.reset();
}

SysResult<size_t> TerminalSession::readSome(char* buffer, size_t size) {
    const ssize_t n = ::read(inputFd_, buffer, size);
    if (n < 0)
        return SysError::fromErrno("read terminal");
    return static_cast<size_t>(n);
}

void TerminalSession::readInput() {
    // The modal loop reads the same descriptor, so the bytes that woke the source may be gone by
    // now. Polling first keeps the read from blocking.
    pollfd p{inputFd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return;
    char buffer[256];
    const auto n = readSome(buffer, sizeof buffer);
    if (n && n.value() > 0) {
        feed(std::string_view(buffer, n.value()));
        return;
    }
    // An interrupted or empty read is no end of input, and the next event tries again. Zero bytes
    // or another error goes on below.
    if (!n && (n.error().code == EINTR || n.error().code == EAGAIN))
        return;
    // The terminal is gone: stop reading; an open alert takes its last button.
    if (inputSource_)
        inputSource_->cancel();
    if (modal_ && !modal_->answer)
        modal_->answer = lastButtonAnswer(modal_->alert);
}

void TerminalSession::showStatusLine() {
    // Has to come before render(), which writes nothing without mode_. Status values set earlier
    // are only recorded and appear with this first drawing.
    enterInteractiveMode();
    status_.shown = true;
    render();
}
void TerminalSession::setStatusImage(std::optional<SymbolImage> image) {
    status_.image = std::move(image);
    render();
}
void TerminalSession::setStatusDisabled(bool disabled) {
    status_.disabled = disabled;
    render();
}
void TerminalSession::setStatusToolTip(std::string toolTip) {
    status_.toolTip = std::move(toolTip);
    render();
}
void TerminalSession::setStatusHighlighted(bool highlighted) {
    status_.highlighted = highlighted;
    render();
}
void TerminalSession::setStatusAction(std::function<void()> action) {
    statusAction_ = std::move(action);
    status_.clickable = static_cast<bool>(statusAction_);
    render();
}

size_t TerminalSession::statusLineWidth() const {
    return TerminalRenderer::statusLineWidth(status_);
}

void TerminalSession::openMenu(std::shared_ptr<Menu> menu) {
    if (!interactive_ || !menu)
        return;
    enterInteractiveMode();
    menu_ = std::move(menu);
    navigator_.emplace(menu_);
    render();
}

void TerminalSession::closeMenu() {
    // The members are cleared before the delegate is told, so a menu it opens from menuDidClose is
    // not wiped by this call.
    std::shared_ptr<Menu> menu = std::move(menu_);
    menu_.reset();
    navigator_.reset();
    render();
    if (menu) {
        if (auto delegate = menu->delegate())
            delegate->menuDidClose(*menu);
    }
}

void TerminalSession::pressInMenu(const TerminalKey& key) {
    auto step = navigator_->press(key);
    using Kind = TerminalMenuNavigator::Step::Kind;
    switch (step.kind) {
        case Kind::ignored:
            return;
        case Kind::redraw:
            render();
            return;
        case Kind::close:
            closeMenu();
            return;
        case Kind::choose: {
            // The menu and the copy in `step` stay alive through the action.
            std::shared_ptr<Menu> keep = menu_;
            // Closing first lets the action open another menu or run an alert. It also destroys
            // the navigator, which is why the item is used from the copy in `step`.
            closeMenu();
            const MenuItem& item = *step.chosen;
            if (item.action)
                item.action(item);
            return;
        }
    }
}

// Answers count up from alertFirstButtonReturn: with three buttons the last gives + 2. An alert
// without buttons counts as having one and gives + 0.
long TerminalSession::lastButtonAnswer(const Alert& alert) const {
    return alertFirstButtonReturn +
           (alert.buttons.empty() ? 0 : static_cast<long>(alert.buttons.size()) - 1);
}

void TerminalSession::pressInModal(const TerminalKey& key) {
    // Once an answer is set, later keys from the same read cannot change it.
    if (!modal_ || modal_->answer)
        return;
    const size_t count = modal_->alert.buttons.empty() ? 1 : modal_->alert.buttons.size();
    if (key.kind == TerminalKey::Kind::escape) {
        modal_->answer = lastButtonAnswer(modal_->alert);
        return;
    }
    if (key.kind != TerminalKey::Kind::character)
        return;
    const char c = key.character;
    // With two buttons, 2 gives alertFirstButtonReturn + 1 and 3 is ignored. Enter answers only
    // when there is a single button, so it does not pick among several.
    if (c >= '1' && c <= '9' && static_cast<size_t>(c - '0') <= count) {
        modal_->answer = alertFirstButtonReturn + (c - '1');
    } else if ((c == '\r' || c == '\n') && count == 1) {
        modal_->answer = alertFirstButtonReturn;
    }
}

void TerminalSession::press(const TerminalKey& key) {
    if (modal_) {
        pressInModal(key);
    } else if (navigator_) {
        pressInMenu(key);
    } else if (status_.shown && statusAction_ && key.kind == TerminalKey::Kind::character &&
               (key.character == '\r' || key.character == '\n' || key.character == ' ' ||
                key.character == 'm')) {
        // Called through a copy, because the action may itself call setStatusAction and replace
        // the function while it runs.
        auto action = statusAction_;
        action();
    }
}

void TerminalSession::feed(std::string_view bytes) {
    const std::vector<TerminalKey> keys = decoder_.feed(bytes);
    // Armed before the keys are handled: a key may run an action that shows an alert, and a
    // pending escape must be able to time out while that alert's loop runs.
    armLoneEscape();
    for (const TerminalKey& key : keys)
        press(key);
}

// An Esc byte may be the key itself or the start of a longer sequence, and only time tells. Each
// feed drops the old timer and starts a new one if the decoder still holds bytes; when it fires,
// those bytes are flushed as keys.
void TerminalSession::armLoneEscape() {
    if (loneEscapeTimer_)
        loneEscapeTimer_->invalidate();
    loneEscapeTimer_.reset();
    if (!decoder_.hasPending())
        return;
    std::weak_ptr<TerminalSession> weak = weak_from_this();
    loneEscapeTimer_ = timers_(loneEscapeDelay, [weak] {
        if (auto self = weak.lock())
            self->loneEscapeTimedOut();
    });
}

void TerminalSession::loneEscapeTimedOut() {
    loneEscapeTimer_.reset();
    for (const TerminalKey& key : decoder_.flush())
        press(key);
}

long TerminalSession::runModal(const Alert& alert, const std::function<bool()>& shouldAbort) {
    // Nothing confirms what nobody saw, and alerts do not stack.
    if (!interactive_ || modal_)
        return lastButtonAnswer(alert);
    enterInteractiveMode();
    modal_ = ModalState{alert, std::nullopt};
    render();
    while (!modal_->answer) {
        if (shouldAbort && shouldAbort()) {
            modal_->answer = lastButtonAnswer(alert);
            break;
        }
        // The short wait returns regularly even without input, so shouldAbort is asked again and
        // the main queue gets its turn.
        pollfd p{inputFd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 20);
        if (ready > 0) {
            // Input is tested before the hang-up flags, so keys sent just before the terminal
            // closed are still read.
            if (p.revents & POLLIN) {
                readInput();
            } else if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                modal_->answer = lastButtonAnswer(alert);
                break;
            }
        }
        if (!modal_->answer)
            drainMainQueue(0.05);
    }
    // Copied out first, since the reset destroys it. An open menu was only hidden by the alert,
    // and the redraw brings it back.
    const long answer = *modal_->answer;
    modal_.reset();
    render();
    return answer;
}

std::string TerminalSession::screen() const {
    return TerminalRenderer::screen(status_, navigator_ ? &*navigator_ : nullptr,
                                    modal_ ? &modal_->alert : nullptr);
}

void TerminalSession::render() {
    if (!interactive_ || !mode_)
        return;
    writeAll(outputFd_, screen());
}

}  // namespace platform
