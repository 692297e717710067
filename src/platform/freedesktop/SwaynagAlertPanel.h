#pragma once

// Alerts on sway as a stack of swaynag bars, the way the status menu is shown there: the
// title, then the text in lines that fit a bar (a paragraph break is an empty bar), then
// one bar per button. A button answers; the ✕ of any bar answers as the last button does.
// Nothing of the texts reaches a shell (SwaynagMenuPresenter).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AlertPanel.h"
#include "platform/freedesktop/SwaynagMenuPresenter.h"

namespace platform {

class SwaynagAlertPanel final : public AlertPanel {
  public:
    // Characters per text bar: monospace 10 (swaynag's font) in a bar of 1024 pixels.
    static constexpr size_t columns = 100;

    // `shouldAbort` ends a wait with the last button's answer (the application is ending).
    explicit SwaynagAlertPanel(std::function<bool()> shouldAbort, std::string program = "swaynag")
        : shouldAbort_(std::move(shouldAbort)), program_(std::move(program)) {}

    // A sway session (SWAYSOCK, or sway in XDG_CURRENT_DESKTOP) with swaynag installed.
    static bool availableOnSway();
    // The bars of one alert, top to bottom.
    static std::vector<SwaynagMenuPresenter::Row> rows(const Alert& alert);

    // The answer, or none when swaynag could not be started.
    std::optional<long> ask(const Alert& alert);
    long runModal(const Alert& alert) override;

  private:
    std::function<bool()> shouldAbort_;
    std::string program_;
};

}  // namespace platform
