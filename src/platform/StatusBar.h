#pragma once

// The system status bar, its items and their buttons, and the symbol images they show.

#include <memory>
#include <optional>
#include <string>

#include "platform/Menu.h"

namespace platform {

inline constexpr double variableStatusItemLength = -1.0;

// imageWithSystemSymbolName:accessibilityDescription:, with its template flag.
struct SymbolImage {
    std::string symbolName;
    std::string accessibilityDescription;
    bool isTemplate = false;

    bool operator==(const SymbolImage&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
};

class StatusBarButton {
  public:
    virtual ~StatusBarButton() = default;
    virtual void setImage(std::optional<SymbolImage> image) = 0;
    virtual void setAppearsDisabled(bool disabled) = 0;
    virtual void setToolTip(const std::string& toolTip) = 0;
    virtual void highlight(bool flag) = 0;
    virtual Size bounds() const = 0;
    // Target and action in one; called when the user clicks the button.
    virtual void setAction(std::function<void()> action) = 0;
    // popUpMenuPositioningItem:atLocation:inView: with this button as the view. The menu
    // tells its delegate when it closes.
    virtual void popUpMenu(std::shared_ptr<Menu> menu, std::optional<size_t> positioningItem,
                           Point location) = 0;
};

class StatusItem {
  public:
    virtual ~StatusItem() = default;
    // May be absent (no place to show it); then nothing can be clicked.
    virtual std::shared_ptr<StatusBarButton> button() = 0;
};

class StatusBar {
  public:
    virtual ~StatusBar() = default;
    virtual std::shared_ptr<StatusItem> statusItemWithLength(double length) = 0;
    virtual std::optional<SymbolImage> imageWithSystemSymbolName(
        const std::string& name, const std::string& accessibilityDescription) = 0;
};

}  // namespace platform
