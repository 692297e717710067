/*
 * Holds the terminal while the helper uses it and keeps the state that drawing and input share:
 * status line, open menu, alert and scroll position. Bytes arrive through a main-queue source or
 * the modal loop, become keys in the decoder, and go to the alert if there is one, else the menu,
 * else the status line's action. Changes are shown by a full redraw, which does nothing until the
 * terminal mode has been entered. The session must be owned by a shared_ptr, because its callbacks
 * hold weak pointers to it.
 */
#include "platform/linux/terminal/TerminalSession.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/sys/FileDescriptors.h"
#include "platform/linux/dispatch/MainQueueTimer.h"

namespace platform {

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

namespace {

sigset_t jobControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    sigaddset(&set, SIGWINCH);
    return set;
}

}  // namespace

// Call before other threads start: they inherit this mask, and a thread with SIGTSTP unblocked
// would let Ctrl-Z stop the process with the terminal still switched. The signals stay blocked so
// that the signalfd in watchJobControl() can receive them.
void TerminalSession::prepareJobControl() {
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1)
        return;
    const sigset_t set = jobControlSignals();
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TerminalSession::watchJobControl() {
    // Only when prepareJobControl() blocked them: else they keep their usual effect.
    sigset_t current;
    if (::pthread_sigmask(SIG_SETMASK, nullptr, &current) != 0 ||
        sigismember(&current, SIGTSTP) != 1) {
        return;
    }
    const sigset_t set = jobControlSignals();
    jobSignalFd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!jobSignalFd_)
        return;
    jobSignalSource_ = DispatchSource::makeRead(jobSignalFd_.get(), DispatchQueue::main());
    if (!jobSignalSource_)
        return;
    std::weak_ptr<TerminalSession> weak = weak_from_this();
    jobSignalSource_->setEventHandler([weak] {
        if (auto self = weak.lock())
            self->jobControlSignalled();
    });
    jobSignalSource_->setCancelHandler([] {});
    jobSignalSource_->resume();
}

void TerminalSession::jobControlSignalled() {
    bool stop = false;
    bool redraw = false;
    signalfd_siginfo info{};
    // The descriptor does not block, so the loop ends once the queued signals are read, and
    // signals read together lead to one redraw.
    while (::read(jobSignalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGTSTP)
            stop = true;
        redraw = true;
    }
    // SIGSTOP cannot be blocked, so it stops the process although SIGTSTP is held back. The mode
    // object is rebuilt rather than kept because its constructor saves the settings found on
    // return, and those are what must be restored later.
    if (stop && mode_) {
        // Hand the terminal back as it was, stop, and take it again when continued.
        mode_.reset();
        ::kill(::getpid(), SIGSTOP);
        mode_ = std::make_unique<TerminalMode>(inputFd_, outputFd_);
    }
    if (redraw)
        render();
}

TerminalRenderer::Layout TerminalSession::layout() const {
    TerminalRenderer::Layout layout;
    if (fixedSize_) {
        layout.columns = fixedSize_->first;
        layout.rows = fixedSize_->second;
    } else if (winsize size{}; ::ioctl(outputFd_, TIOCGWINSZ, &size) == 0) {
        layout.columns = size.ws_col;
        layout.rows = size.ws_row;
    }
    layout.scroll = scroll_;
    layout.chinese =
        prefersChinese(locale_ ? locale_->preferredLanguages() : std::vector<std::string>{});
    return layout;
}

// Both ends are clamped, as scroll_ is unsigned: moving by -1 from 0 subtracts min(0, 1) = 0. The
// upper limit comes from the last frame drawn.
void TerminalSession::scrollBy(int lines) {
    if (lines < 0)
        scroll_ -= std::min(scroll_, static_cast<size_t>(-lines));
    else
        scroll_ = std::min(scroll_ + static_cast<size_t>(lines), maxScroll_);
    render();
}

void TerminalSession::enterInteractiveMode() {
    if (!interactive_ || mode_)
        return;
    mode_ = std::make_unique<TerminalMode>(inputFd_, outputFd_);
    watchJobControl();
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

// Input and timer callbacks are cancelled before the terminal goes back, so none handles keys
// meant for whatever reads it next. A second call finds no mode_ and returns, so the destructor
// may follow an explicit restore.
void TerminalSession::restore() {
    if (!mode_)
        return;
    if (inputSource_)
        inputSource_->cancel();
    inputSource_.reset();
    if (loneEscapeTimer_)
        loneEscapeTimer_->invalidate();
    loneEscapeTimer_.reset();
    if (jobSignalSource_)
        jobSignalSource_->cancel();
    jobSignalSource_.reset();
    mode_.reset();
}

SysResult<size_t> TerminalSession::readSome(char* buffer, size_t size) {
    const ssize_t n = ::read(inputFd_, buffer, size);
    if (n < 0)
        return SysError::fromErrno("read terminal");
    return static_cast<size_t>(n);
}

void TerminalSession::readInput() {
    // Both the input source and the modal loop read this descriptor, so the bytes that triggered
    // this call may already be gone; without the check, read() could block the main thread.
    pollfd p{inputFd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return;
    char buffer[256];
    const auto n = readSome(buffer, sizeof buffer);
    if (n && n.value() > 0) {
        feed(std::string_view(buffer, n.value()));
        return;
    }
    if (!n && (n.error().code == EINTR || n.error().code == EAGAIN))
        return;
    // The terminal is gone: stop reading; an open alert takes its last button.
    if (inputSource_)
        inputSource_->cancel();
    if (modal_ && !modal_->answer)
        modal_->answer = lastButtonAnswer(modal_->alert);
}

void TerminalSession::showStatusLine() {
    enterInteractiveMode();
    status_.shown = true;
    render();
}
// The status setters also work before the line is shown: the value is kept and render() draws
// nothing yet.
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
    scroll_ = 0;
    render();
}

// All state is cleared and redrawn before the delegate is told, so a menu it opens from the
// callback is not wiped here. The local pointer keeps the closed menu alive for the call.
void TerminalSession::closeMenu() {
    std::shared_ptr<Menu> menu = std::move(menu_);
    menu_.reset();
    navigator_.reset();
    scroll_ = 0;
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
            scroll_ = 0;
            render();
            return;
        case Kind::scroll:
            scrollBy(step.scrollBy);
            return;
        case Kind::close:
            closeMenu();
            return;
        case Kind::choose: {
            // The menu and the copy in `step` stay alive through the action.
            std::shared_ptr<Menu> keep = menu_;
            // Closing comes before the action, so the action can open a menu or an alert with
            // nothing left to undo it.
            closeMenu();
            const MenuItem& item = *step.chosen;
            if (item.action)
                item.action(item);
            return;
        }
    }
}

long TerminalSession::lastButtonAnswer(const Alert& alert) const {
    return alertFirstButtonReturn +
           (alert.buttons.empty() ? 0 : static_cast<long>(alert.buttons.size()) - 1);
}

void TerminalSession::pressInModal(const TerminalKey& key) {
    // The first answer stands: with two buttons, the keys 1 and 2 in one read give button 1.
    if (!modal_ || modal_->answer)
        return;
    const size_t count = modal_->alert.buttons.empty() ? 1 : modal_->alert.buttons.size();
    if (key.kind == TerminalKey::Kind::escape) {
        modal_->answer = lastButtonAnswer(modal_->alert);
        return;
    }
    if (key.kind == TerminalKey::Kind::up || key.kind == TerminalKey::Kind::down) {
        scrollBy(key.kind == TerminalKey::Kind::up ? -1 : 1);
        return;
    }
    if (key.kind != TerminalKey::Kind::character)
        return;
    const char c = key.character;
    // With two buttons, 2 answers the first value plus 1 and 3 is ignored; Enter counts only when
    // there is nothing to choose between.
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
        // The copy keeps the function alive if the action replaces statusAction_ while it runs.
        auto action = statusAction_;
        action();
    }
}

void TerminalSession::feed(std::string_view bytes) {
    const std::vector<TerminalKey> keys = decoder_.feed(bytes);
    // Armed before the keys are handled because one of them may run a modal loop; an Esc at the
    // end of the same read could otherwise be left without a timer until that loop returned.
    armLoneEscape();
    for (const TerminalKey& key : keys)
        press(key);
}

void TerminalSession::armLoneEscape() {
    if (loneEscapeTimer_)
        loneEscapeTimer_->invalidate();
    loneEscapeTimer_.reset();
    // An unfinished sequence waits here as well; its timeout drops it so that it cannot swallow
    // the next key typed.
    if (!decoder_.hasPending())
        return;
    std::weak_ptr<TerminalSession> weak = weak_from_this();
    loneEscapeTimer_ = timers_(loneEscapeDelay, [weak] {
        if (auto self = weak.lock())
            self->loneEscapeTimedOut();
    });
}

void TerminalSession::loneEscapeTimedOut() {
    // Cleared first, since a key below may lead to feed() and a new timer, which a later reset
    // would discard.
    loneEscapeTimer_.reset();
    for (const TerminalKey& key : decoder_.flush())
        press(key);
}

// Blocks its caller but keeps the application running: each pass checks shouldAbort, waits up to
// 20 ms for input, then lets main-queue work run, such as the default lone-Esc timer. Every way
// out of the loop leaves an answer. An open menu stays in place beneath the alert and is drawn
// again from its top afterwards.
long TerminalSession::runModal(const Alert& alert, const std::function<bool()>& shouldAbort) {
    // Nothing confirms what nobody saw, and alerts do not stack.
    if (!interactive_ || modal_)
        return lastButtonAnswer(alert);
    enterInteractiveMode();
    modal_ = ModalState{alert, std::nullopt};
    scroll_ = 0;
    render();
    while (!modal_->answer) {
        if (shouldAbort && shouldAbort()) {
            modal_->answer = lastButtonAnswer(alert);
            break;
        }
        pollfd p{inputFd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 20);
        if (ready > 0) {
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
    const long answer = *modal_->answer;
    modal_.reset();
    scroll_ = 0;
    render();
    return answer;
}

std::string TerminalSession::screen() const {
    return TerminalRenderer::screen(status_, navigator_ ? &*navigator_ : nullptr,
                                    modal_ ? &modal_->alert : nullptr, layout());
}

void TerminalSession::render() {
    if (!interactive_ || !mode_)
        return;
    const auto frame = TerminalRenderer::frame(status_, navigator_ ? &*navigator_ : nullptr,
                                               modal_ ? &modal_->alert : nullptr, layout());
    // The limit follows the frame just drawn, so when the terminal grows and the maximum falls
    // from 9 to 4, a scroll_ of 9 becomes 4.
    maxScroll_ = frame.maxScroll;
    scroll_ = std::min(scroll_, maxScroll_);
    writeAll(outputFd_, frame.text);
}

}  // namespace platform
