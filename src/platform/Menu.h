#pragma once

// A status menu as the platform's menu classes see it: items with a title, an action, a
// tag, a represented value, a check state, a tooltip, a key equivalent and a submenu.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Menu;

struct MenuItem {
    bool isSeparator = false;
    // The item's identifier: names it whatever its place or state.
    std::string identifier;
    std::string title;
    // Target and action in one; absent for an item without an action.
    std::function<void(const MenuItem&)> action;
    std::string keyEquivalent;
    long tag = 0;
    bool enabled = true;
    bool checked = false;
    std::string toolTip;
    std::optional<std::string> representedObject;
    std::shared_ptr<Menu> submenu;

    static MenuItem separatorItem() {
        MenuItem item;
        item.isSeparator = true;
        item.enabled = false;
        return item;
    }
};

class MenuDelegate {
  public:
    virtual ~MenuDelegate() = default;
    virtual void menuDidClose(Menu& menu) = 0;
};

struct Point {
    double x = 0;
    double y = 0;
};

class StatusBarButton;

class Menu {
  public:
    void addItem(MenuItem item) { items_.push_back(std::move(item)); }
    const std::vector<MenuItem>& items() const { return items_; }
    void setDelegate(std::weak_ptr<MenuDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<MenuDelegate> delegate() const { return delegate_.lock(); }

  private:
    std::vector<MenuItem> items_;
    std::weak_ptr<MenuDelegate> delegate_;
};

}  // namespace platform
