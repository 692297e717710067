#pragma once

// Modal alerts: a style, a title, a text and buttons; running one answers which button
// was chosen, 1000 for the first.

#include <string>
#include <vector>

namespace platform {

enum class AlertStyle { warning = 0, informational = 1, critical = 2 };

inline constexpr long alertFirstButtonReturn = 1000;

struct AlertButton {
    std::string title;
    bool hasDestructiveAction = false;

    bool operator==(const AlertButton&) const = default;
};

struct Alert {
    AlertStyle alertStyle = AlertStyle::warning;
    std::string messageText;
    std::string informativeText;
    std::vector<AlertButton> buttons;

    AlertButton& addButtonWithTitle(std::string title) {
        buttons.push_back(AlertButton{std::move(title), false});
        return buttons.back();
    }
    bool operator==(const Alert&) const = default;
};

class AlertPanel {
  public:
    virtual ~AlertPanel() = default;
    // Shows the alert and waits for the answer: 1000 + the chosen button's index. Where no
    // alert can be shown the answer is the last button's, so nothing is confirmed unseen.
    virtual long runModal(const Alert& alert) = 0;
};

}  // namespace platform
