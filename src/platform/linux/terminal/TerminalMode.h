#pragma once

// The terminal switched for the helper's screen, for as long as this object lives: keys
// arrive one by one without echo, the cursor is hidden and the helper draws on the
// terminal's alternate screen. The destructor puts the input settings back as they were,
// shows the cursor and returns to the screen as it was, so no status line is left behind. On a descriptor that is no terminal
// there are no settings to change; the cursor sequences are still written.

#include <termios.h>

#include <optional>

#include "platform/linux/sys/SysResult.h"

namespace platform {

class TerminalMode {
  public:
    TerminalMode(int inputFd, int outputFd);
    ~TerminalMode();
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

    // Whether the input settings were changed (and so will be restored).
    [[nodiscard]] bool changedSettings() const { return saved_.has_value(); }

  private:
    [[nodiscard]] static SysResult<termios> currentSettings(int fd);
    [[nodiscard]] static SysStatus applySettings(int fd, const termios& settings);

    const int inputFd_;
    const int outputFd_;
    std::optional<termios> saved_;
};

}  // namespace platform
