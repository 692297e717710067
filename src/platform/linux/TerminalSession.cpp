#include "platform/linux/TerminalSession.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/FileDescriptors.h"

namespace platform {
namespace {

constexpr const char* dim = "\x1b[2m";
constexpr const char* bold = "\x1b[1m";
constexpr const char* inverse = "\x1b[7m";
constexpr const char* reset = "\x1b[0m";

// Display width of UTF-8 text, counting every code point as one column.
size_t codePoints(const std::string& text) {
    size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

std::string numberLabel(size_t number) {
    std::string label = std::to_string(number);
    while (label.size() < 3)
        label.insert(label.begin(), ' ');
    return label;
}

}  // namespace

std::shared_ptr<TerminalSession> TerminalSession::create() {
    const bool interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
    return create(STDIN_FILENO, STDOUT_FILENO, interactive);
}

std::shared_ptr<TerminalSession> TerminalSession::create(int inputFd, int outputFd,
                                                         bool interactive) {
    return std::shared_ptr<TerminalSession>(new TerminalSession(inputFd, outputFd, interactive));
}

TerminalSession::TerminalSession(int inputFd, int outputFd, bool interactive)
    : inputFd_(inputFd), outputFd_(outputFd), interactive_(interactive) {}

TerminalSession::~TerminalSession() {
    restore();
}

void TerminalSession::enterInteractiveMode() {
    if (!interactive_ || modeEntered_)
        return;
    modeEntered_ = true;
    termios current{};
    if (::tcgetattr(inputFd_, &current) == 0) {
        savedTermios_.assign(reinterpret_cast<unsigned char*>(&current),
                             reinterpret_cast<unsigned char*>(&current) + sizeof current);
        savedValid_ = true;
        termios raw = current;
        // Keys one by one, no echo; Ctrl-C still raises SIGINT, which ends the app in order.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(inputFd_, TCSANOW, &raw);
    }
    writeAll(outputFd_, "\x1b[?25l");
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

void TerminalSession::restore() {
    if (!modeEntered_)
        return;
    modeEntered_ = false;
    if (inputSource_)
        inputSource_->cancel();
    inputSource_.reset();
    if (savedValid_) {
        termios saved{};
        std::memcpy(&saved, savedTermios_.data(), sizeof saved);
        ::tcsetattr(inputFd_, TCSANOW, &saved);
    }
    writeAll(outputFd_, std::string(reset) + "\x1b[?25h\n");
}

void TerminalSession::readInput() {
    pollfd p{inputFd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return;
    char buffer[256];
    const ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
    if (n > 0) {
        feed(std::string_view(buffer, static_cast<size_t>(n)));
        return;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The terminal is gone: stop reading; an open alert takes its last button.
        if (inputSource_)
            inputSource_->cancel();
        if (modal_ && !modal_->answer)
            modal_->answer = lastButtonAnswer(modal_->alert);
    }
}

void TerminalSession::showStatusLine() {
    enterInteractiveMode();
    statusShown_ = true;
    render();
}
void TerminalSession::setStatusImage(std::optional<SymbolImage> image) {
    statusImage_ = std::move(image);
    render();
}
void TerminalSession::setStatusDisabled(bool disabled) {
    statusDisabled_ = disabled;
    render();
}
void TerminalSession::setStatusToolTip(std::string toolTip) {
    statusToolTip_ = std::move(toolTip);
    render();
}
void TerminalSession::setStatusHighlighted(bool highlighted) {
    statusHighlighted_ = highlighted;
    render();
}
void TerminalSession::setStatusAction(std::function<void()> action) {
    statusAction_ = std::move(action);
    render();
}

size_t TerminalSession::statusLineWidth() const {
    const std::string symbol = statusImage_ ? statusImage_->symbolName : std::string();
    return codePoints(symbol) + 3 + codePoints(statusToolTip_);
}

void TerminalSession::openMenu(std::shared_ptr<Menu> menu) {
    if (!interactive_ || !menu)
        return;
    enterInteractiveMode();
    menu_ = std::move(menu);
    expanded_.reset();
    typed_.clear();
    render();
}

const std::vector<MenuItem>& TerminalSession::currentItems() const {
    if (expanded_ && menu_->items()[*expanded_].submenu)
        return menu_->items()[*expanded_].submenu->items();
    return menu_->items();
}

std::vector<size_t> TerminalSession::selectableIndices() const {
    std::vector<size_t> indices;
    if (!menu_)
        return indices;
    const auto& items = currentItems();
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        if (!item.isSeparator && item.enabled && (item.action || item.submenu))
            indices.push_back(i);
    }
    return indices;
}

void TerminalSession::closeMenu() {
    std::shared_ptr<Menu> menu = std::move(menu_);
    menu_.reset();
    expanded_.reset();
    typed_.clear();
    render();
    if (menu) {
        if (auto delegate = menu->delegate())
            delegate->menuDidClose(*menu);
    }
}

void TerminalSession::chooseMenuNumber(size_t number) {
    typed_.clear();
    const auto indices = selectableIndices();
    if (number == 0 || number > indices.size()) {
        render();
        return;
    }
    const size_t index = indices[number - 1];
    if (!expanded_ && menu_->items()[index].submenu) {
        expanded_ = index;
        render();
        return;
    }
    // Keep the menu (and so the item) alive through the action.
    std::shared_ptr<Menu> menu = menu_;
    const MenuItem item = currentItems()[index];
    closeMenu();
    if (item.action)
        item.action(item);
}

void TerminalSession::handleMenuKey(char c) {
    const size_t count = selectableIndices().size();
    if (c >= '0' && c <= '9') {
        typed_ += c;
        const size_t number = std::stoul(typed_);
        if (number == 0 || number > count) {
            typed_.clear();
            render();
        } else if (number * 10 > count) {
            chooseMenuNumber(number);
        } else {
            render();
        }
        return;
    }
    if (c == '\r' || c == '\n') {
        if (!typed_.empty())
            chooseMenuNumber(std::stoul(typed_));
        return;
    }
    if (c == 0x7f || c == '\b') {
        if (!typed_.empty())
            typed_.pop_back();
        render();
        return;
    }
    if (c == 0x1b || c == 'm') {
        if (expanded_) {
            expanded_.reset();
            typed_.clear();
            render();
        } else {
            closeMenu();
        }
        return;
    }
    const auto indices = selectableIndices();
    for (size_t n = 0; n < indices.size(); ++n) {
        const MenuItem& item = currentItems()[indices[n]];
        if (item.keyEquivalent.size() == 1 && item.keyEquivalent[0] == c && item.action) {
            chooseMenuNumber(n + 1);
            return;
        }
    }
}

long TerminalSession::lastButtonAnswer(const Alert& alert) const {
    return alertFirstButtonReturn +
           (alert.buttons.empty() ? 0 : static_cast<long>(alert.buttons.size()) - 1);
}

void TerminalSession::handleModalKey(char c) {
    if (!modal_ || modal_->answer)
        return;
    const size_t count = modal_->alert.buttons.empty() ? 1 : modal_->alert.buttons.size();
    if (c >= '1' && c <= '9' && static_cast<size_t>(c - '0') <= count) {
        modal_->answer = alertFirstButtonReturn + (c - '1');
    } else if (c == 0x1b) {
        modal_->answer = lastButtonAnswer(modal_->alert);
    } else if ((c == '\r' || c == '\n') && count == 1) {
        modal_->answer = alertFirstButtonReturn;
    }
}

void TerminalSession::feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        // Escape sequences (arrow keys and the like) are skipped; a lone Esc is a key.
        if (c == 0x1b && i + 1 < bytes.size() && (bytes[i + 1] == '[' || bytes[i + 1] == 'O')) {
            i += 2;
            while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e))
                ++i;
            continue;
        }
        if (modal_) {
            handleModalKey(c);
        } else if (menu_) {
            handleMenuKey(c);
        } else if (statusShown_ && statusAction_ &&
                   (c == '\r' || c == '\n' || c == ' ' || c == 'm')) {
            auto action = statusAction_;
            action();
        }
    }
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
    render();
    return answer;
}

std::string TerminalSession::screen() const {
    std::string out = "\x1b[H\x1b[2J";
    if (statusShown_) {
        out += " ";
        if (statusHighlighted_)
            out += inverse;
        if (statusDisabled_)
            out += dim;
        out +=
            "[" + (statusImage_ ? statusImage_->symbolName : std::string()) + "] " + statusToolTip_;
        out += reset;
        out += "\n";
        if (!menu_ && !modal_ && statusAction_) {
            out += std::string(" ") + dim + "Enter: open the menu · Ctrl-C: quit" + reset + "\n";
        }
    }
    if (menu_ && !modal_) {
        out += "\n";
        const auto indices = selectableIndices();
        auto numberOf = [&](size_t index) -> size_t {
            for (size_t n = 0; n < indices.size(); ++n) {
                if (indices[n] == index)
                    return n + 1;
            }
            return 0;
        };
        auto drawItem = [&](const MenuItem& item, size_t number, const std::string& indent,
                            bool dimmed) {
            if (item.isSeparator) {
                out += indent + "     " + dim + "────────────────────────────" + reset + "\n";
                return;
            }
            const bool selectable = number > 0;
            out += indent + (selectable ? numberLabel(number) : std::string("   ")) + "  ";
            if (!selectable || dimmed)
                out += dim;
            out += item.checked ? "✓ " : "  ";
            out += item.title;
            if (item.submenu)
                out += " ▸";
            if (!item.keyEquivalent.empty())
                out += "   (" + item.keyEquivalent + ")";
            out += reset;
            if (!item.toolTip.empty() && !item.enabled)
                out += std::string(dim) + "  — " + item.toolTip + reset;
            out += "\n";
        };
        const auto& items = menu_->items();
        for (size_t i = 0; i < items.size(); ++i) {
            drawItem(items[i], expanded_ ? 0 : numberOf(i), " ", expanded_.has_value());
            if (expanded_ && *expanded_ == i && items[i].submenu) {
                const auto& sub = items[i].submenu->items();
                for (size_t j = 0; j < sub.size(); ++j)
                    drawItem(sub[j], numberOf(j), "       ", false);
            }
        }
        out += "\n ";
        out += expanded_ ? "Choose a position by its number · Esc: back"
                         : "Choose an item by its number · Esc: close";
        if (!typed_.empty())
            out += " › " + typed_;
        out += "\n";
    }
    if (modal_) {
        const Alert& alert = modal_->alert;
        out += "\n " + std::string(bold) + alert.messageText + reset + "\n\n";
        if (!alert.informativeText.empty())
            out += " " + alert.informativeText + "\n\n";
        const size_t count = alert.buttons.empty() ? 1 : alert.buttons.size();
        for (size_t i = 0; i < count; ++i) {
            const std::string title =
                alert.buttons.empty() ? std::string("OK") : alert.buttons[i].title;
            out += " " + numberLabel(i + 1) + "  " + title + "\n";
        }
        out += "\n Press a number";
        if (count > 1)
            out += " · Esc: " +
                   (alert.buttons.empty() ? std::string("OK") : alert.buttons.back().title);
        out += "\n";
    }
    return out;
}

void TerminalSession::render() {
    if (!interactive_ || !modeEntered_)
        return;
    writeAll(outputFd_, screen());
}

}  // namespace platform
