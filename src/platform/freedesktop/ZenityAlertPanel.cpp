/*
 * Turns an alert into a zenity command line, runs zenity as a child process and maps its exit
 * status to an alert answer. arguments() decides which title goes on the OK button and which on
 * cancel, and ask() depends on that when it reads status 0 as the first button and 1 as the last.
 * While the dialog is up, ask() keeps the main loop running between looks at the child. runModal()
 * wraps ask() for callers that need a number in every case.
 */
#include "platform/freedesktop/ZenityAlertPanel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Dispatch.h"
#include "platform/freedesktop/DesktopProgram.h"

namespace platform {

bool ZenityAlertPanel::available() {
    return DesktopProgram::available("zenity", "WAYLAND_DISPLAY", "DISPLAY");
}

std::vector<std::string> ZenityAlertPanel::arguments(const Alert& alert) {
    const bool question = alert.buttons.size() >= 2;
    std::vector<std::string> args{question ? "--question" : "--info", "--no-markup",
                                  "--title=" + alert.messageText};
    std::string text = alert.messageText;
    if (!alert.informativeText.empty())
        text += "\n\n" + alert.informativeText;
    // zenity wraps the text at the dialog's width.
    args.push_back("--text=" + text);
    args.push_back("--width=460");
    if (question) {
        args.push_back("--ok-label=" + alert.buttons[0].title);
        args.push_back("--cancel-label=" + alert.buttons[1].title);
        // A destructive first button is not the one Enter presses.
        if (alert.buttons[0].hasDestructiveAction)
            args.push_back("--default-cancel");
    } else {
        args.push_back("--ok-label=" + (alert.buttons.empty() ? std::string("OK")
                                                               : alert.buttons[0].title));
    }
    return args;
}

std::optional<long> ZenityAlertPanel::ask(const Alert& alert) {
    const long buttons = alert.buttons.empty() ? 1 : static_cast<long>(alert.buttons.size());
    // Answers count up from alertFirstButtonReturn: with two buttons the last is that plus 1; with
    // none, zenity shows a lone OK, so first and last are the same.
    const long lastAnswer = alertFirstButtonReturn + buttons - 1;
    const pid_t pid = DesktopProgram::spawn(program_, arguments(alert));
    if (pid < 0)
        return std::nullopt;
    int status = 0;
    for (;;) {
        // WNOHANG returns at once while zenity runs, which leaves room for the abort check and the
        // main loop below.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        // The child can no longer be waited for, so its status is unknown; this counts as the last
        // button.
        if (done < 0 && errno != EINTR)
            return lastAnswer;
        if (shouldAbort_ && shouldAbort_()) {
            ::kill(pid, SIGTERM);
            // Waits for the terminated child so that it does not stay a zombie; a signal arriving
            // meanwhile only restarts the wait.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return lastAnswer;
        }
        runMainLoopFor(0.02);
    }
    // 0: the OK button; 1: the other, or the window closed; anything else (no display,
    // an unknown option): zenity could not ask.
    if (!WIFEXITED(status))
        return lastAnswer;
    if (WEXITSTATUS(status) == 0)
        return alertFirstButtonReturn;
    if (WEXITSTATUS(status) == 1)
        return lastAnswer;
    return std::nullopt;
}

long ZenityAlertPanel::runModal(const Alert& alert) {
    const long buttons = alert.buttons.empty() ? 1 : static_cast<long>(alert.buttons.size());
    return ask(alert).value_or(alertFirstButtonReturn + buttons - 1);
}

}  // namespace platform
