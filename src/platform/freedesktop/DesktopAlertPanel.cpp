/*
 * Picks one way to show an alert and passes on the answer of the panel it hands it to. runModal
 * gathers the facts and route orders the ways by them; when swaynag does not start, the same facts
 * go through route again without it. With no way left, the answer is the last button's.
 */
#include "platform/freedesktop/DesktopAlertPanel.h"

namespace platform {

AlertRoute DesktopAlertPanel::route(const AlertRouteFacts& facts) {
    if (facts.isQuestion) {
        if (facts.swaynag)
            return AlertRoute::swaynag;
        if (facts.server && facts.server->drawsButtons())
            return AlertRoute::notification;
        if (facts.dialog)
            return AlertRoute::dialog;
        return facts.server ? AlertRoute::notification : AlertRoute::none;
    }
    if (facts.server)
        return AlertRoute::notification;
    if (facts.swaynag)
        return AlertRoute::swaynag;
    if (facts.dialog)
        return AlertRoute::dialog;
    return AlertRoute::none;
}

long DesktopAlertPanel::runModal(const Alert& alert) {
    // An alert without buttons counts as having one, so its last answer is the first button's;
    // three buttons give alertFirstButtonReturn + 2.
    const long buttons = alert.buttons.empty() ? 1 : static_cast<long>(alert.buttons.size());
    const long lastAnswer = alertFirstButtonReturn + buttons - 1;
    AlertRouteFacts facts;
    facts.isQuestion = buttons >= 2;
    facts.swaynag = swaynag_ != nullptr;
    facts.dialog = dialog_ != nullptr;
    // Asked once and kept in the facts, since server() makes blocking bus calls.
    if (notifications_)
        facts.server = notifications_->server();
    switch (route(facts)) {
        case AlertRoute::swaynag:
            if (auto answer = swaynag_->ask(alert))
                return *answer;
            // swaynag did not start: the next way.
            facts.swaynag = false;
            if (route(facts) == AlertRoute::dialog)
                return dialog_->runModal(alert);
            if (route(facts) == AlertRoute::notification)
                return notifications_->runModal(alert);
            return lastAnswer;
        case AlertRoute::notification:
            return notifications_->runModal(alert);
        case AlertRoute::dialog:
            return dialog_->runModal(alert);
        case AlertRoute::none:
            break;
    }
    return lastAnswer;
}

}  // namespace platform
