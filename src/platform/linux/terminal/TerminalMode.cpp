#include "platform/linux/terminal/TerminalMode.h"

#include <string>

#include "platform/linux/sys/FileDescriptors.h"

namespace platform {

SysResult<termios> TerminalMode::currentSettings(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return SysError::fromErrno("tcgetattr");
    return settings;
}

SysStatus TerminalMode::applySettings(int fd, const termios& settings) {
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        return SysError::fromErrno("tcsetattr");
    return {};
}

TerminalMode::TerminalMode(int inputFd, int outputFd) : inputFd_(inputFd), outputFd_(outputFd) {
    if (auto current = currentSettings(inputFd_)) {
        termios raw = current.value();
        // Keys one by one, no echo; Ctrl-C still raises SIGINT, which ends the app in order.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        saved_ = current.value();
        // Not switched: keys still come, a line at a time; nothing better to do about it.
        (void)applySettings(inputFd_, raw);
    }
    // A screen of its own, so leaving puts back what the terminal showed before.
    writeAll(outputFd_, "\x1b[?1049h\x1b[?25l");
}

TerminalMode::~TerminalMode() {
    if (saved_)
        (void)applySettings(inputFd_, *saved_);
    writeAll(outputFd_, "\x1b[0m\x1b[?25h\x1b[?1049l");
}

}  // namespace platform
