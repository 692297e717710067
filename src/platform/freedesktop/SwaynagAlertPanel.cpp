/*
 * Turns an alert into rows for a SwaynagMenuPresenter and waits for the pressed one. ask starts
 * the bars, then runs the main loop in short turns until the presenter's callback has stored an
 * answer. runModal uses the last button's answer when the bars could not be started.
 */
#include "platform/freedesktop/SwaynagAlertPanel.h"

#include <cstdlib>
#include <string_view>

#include "platform/Dispatch.h"
#include "platform/TextWrap.h"

namespace platform {

bool SwaynagAlertPanel::availableOnSway() {
    const char* sock = std::getenv("SWAYSOCK");
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const bool sway = (sock && *sock) ||
                      (desktop && std::string_view(desktop).find("sway") != std::string_view::npos);
    return sway && SwaynagMenuPresenter::available();
}

std::vector<SwaynagMenuPresenter::Row> SwaynagAlertPanel::rows(const Alert& alert) {
    std::vector<SwaynagMenuPresenter::Row> out;
    out.push_back({alert.messageText, std::nullopt, true});
    if (!alert.informativeText.empty()) {
        for (const std::string& line : TextWrap::wrap(alert.informativeText, columns))
            out.push_back({line, std::nullopt, true});
    }
    const size_t buttons = alert.buttons.empty() ? 1 : alert.buttons.size();
    for (size_t i = 0; i < buttons; ++i) {
        // The row id is the answer itself: three buttons get alertFirstButtonReturn up to
        // alertFirstButtonReturn + 2. An alert without buttons gets a single "OK" row with the
        // first id, which is then also the last answer.
        out.push_back({alert.buttons.empty() ? std::string("OK") : alert.buttons[i].title,
                       static_cast<int32_t>(alertFirstButtonReturn + static_cast<long>(i)),
                       false});
    }
    return out;
}

std::optional<long> SwaynagAlertPanel::ask(const Alert& alert) {
    const long buttons = alert.buttons.empty() ? 1 : static_cast<long>(alert.buttons.size());
    const long lastAnswer = alertFirstButtonReturn + buttons - 1;
    auto answer = std::make_shared<std::optional<long>>();
    SwaynagMenuPresenter bars(program_);
    const bool shown = bars.present(rows(alert), [answer, lastAnswer](std::optional<int32_t> id) {
        long value = lastAnswer;
        if (id && *id >= alertFirstButtonReturn && *id <= lastAnswer)
            value = *id;
        *answer = value;
    });
    if (!shown)
        return std::nullopt;
    // The bars' handlers run on the main queue, so the callback comes from inside runMainLoopFor;
    // a plain blocking wait here would never see an answer.
    while (!*answer) {
        if (shouldAbort_ && shouldAbort_()) {
            bars.dismiss();
            return lastAnswer;
        }
        runMainLoopFor(0.02);
    }
    return **answer;
}

long SwaynagAlertPanel::runModal(const Alert& alert) {
    const long buttons = alert.buttons.empty() ? 1 : static_cast<long>(alert.buttons.size());
    return ask(alert).value_or(alertFirstButtonReturn + buttons - 1);
}

}  // namespace platform
