#include "platform/freedesktop/FreedesktopStatusBar.h"

#include <map>

#include "platform/Dispatch.h"
#include "platform/freedesktop/StatusIconPixmaps.h"
#include "platform/freedesktop/StatusNotifierItem.h"
#include "platform/freedesktop/SwaynagMenuPresenter.h"

namespace platform {
namespace {

class FreedesktopStatusButton final : public StatusBarButton,
                                      public std::enable_shared_from_this<FreedesktopStatusButton> {
  public:
    FreedesktopStatusButton(std::shared_ptr<SessionBus> bus, std::string itemId,
                            bool allowSwaynag)
        : bus_(std::move(bus)), itemId_(std::move(itemId)), allowSwaynag_(allowSwaynag) {}

    void start() {
        std::weak_ptr<FreedesktopStatusButton> weak = weak_from_this();
        StatusNotifierItem::Handlers handlers;
        handlers.menuEvent = [weak](int32_t id, const std::string& eventId) {
            if (auto self = weak.lock())
                self->menuEvent(id, eventId);
        };
        handlers.aboutToShow = [weak](int32_t id) {
            if (auto self = weak.lock(); self && id == 0)
                self->scheduleRefresh();
        };
        auto popUp = [weak](int, int) {
            if (auto self = weak.lock())
                self->hostWantsMenu();
        };
        handlers.contextMenu = popUp;
        handlers.activate = popUp;
        item_ = StatusNotifierItem::create(bus_, itemId_, std::move(handlers));
        // The owner sets the icon and tooltip right after creating the item; hosts hear of
        // it on the main queue's next turn, when those are in place.
        DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock())
                self->item_->publish();
        });
    }

    ~FreedesktopStatusButton() override { closeMenu(); }

    void setImage(std::optional<SymbolImage> image) override {
        image_ = std::move(image);
        item_->setTitle(image_ ? image_->accessibilityDescription : std::string());
        updateIcon();
    }
    // The dimmed icon is the disabled look. Status stays Active: hosts hide Passive items
    // (waybar does), and the menu must stay reachable to switch a display on.
    void setAppearsDisabled(bool disabled) override {
        disabled_ = disabled;
        updateIcon();
    }
    void setToolTip(const std::string& toolTip) override {
        item_->setToolTip(toolTip);
        scheduleRefresh();
    }
    void highlight(bool flag) override { highlighted_ = flag; }
    // Hosts draw the item in a square of the bar's height.
    Size bounds() const override { return Size{22, 22}; }
    void setAction(std::function<void()> action) override {
        action_ = std::move(action);
        scheduleRefresh();
    }

    void popUpMenu(std::shared_ptr<Menu> menu, std::optional<size_t>, Point) override {
        if (!menu)
            return;
        // A menu that reads exactly as the one exported keeps the exported one (and its
        // ids), so hosts are not told of a change that is none; the new one counts as
        // shown and closed at once.
        const std::string signature = signatureOf(*menu);
        if (menu_ && signature == signature_ && !popUpRequested_) {
            if (auto delegate = menu->delegate())
                delegate->menuDidClose(*menu);
            return;
        }
        const bool swaynagShowing = swaynag_ && !swaynag_->pids().empty();
        closeMenu();
        menu_ = std::move(menu);
        signature_ = signature;
        menuOpen_ = true;
        entries_.clear();
        DBusMenuLayout layout;
        addItems(layout, 0, *menu_);
        item_->setMenu(std::move(layout));
        // A menu shown as swaynag bars follows the change (it is not left pointing at the
        // replaced one).
        if (popUpRequested_ || swaynagShowing)
            presentWithSwaynag(0);
    }

    StatusNotifierItem& item() { return *item_; }

  private:
    void updateIcon() {
        item_->setIcon(image_ ? StatusIconPixmaps::draw(image_->symbolName, disabled_)
                              : std::vector<IconPixmap>{});
    }

    void addItems(DBusMenuLayout& layout, int32_t parent, const Menu& menu) {
        for (const MenuItem& item : menu.items()) {
            const int32_t id = nextId_++;
            DBusMenuNode& node = layout.add(parent, id);
            entries_[id] = &item;
            node.isSeparator = item.isSeparator;
            node.label = item.title;
            node.enabled = item.enabled;
            if (item.checked)
                node.checked = true;
            node.accessibleDescription = item.toolTip;
            if (item.submenu) {
                node.hasSubmenu = true;
                addItems(layout, id, *item.submenu);
            }
        }
    }

    // Runs the action, which builds a new menu from the current state.
    void scheduleRefresh() {
        if (refreshPending_)
            return;
        refreshPending_ = true;
        std::weak_ptr<FreedesktopStatusButton> weak = weak_from_this();
        DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock()) {
                self->refreshPending_ = false;
                if (self->action_) {
                    auto action = self->action_;
                    action();
                }
            }
        });
    }

    void closeMenu() {
        if (!menu_ || !menuOpen_)
            return;
        menuOpen_ = false;
        std::shared_ptr<Menu> menu = menu_;
        if (auto delegate = menu->delegate())
            delegate->menuDidClose(*menu);
    }

    void menuEvent(int32_t id, const std::string& eventId) {
        if (eventId == "closed" && id == 0) {
            closeMenu();
            return;
        }
        if (eventId == "clicked")
            choose(id);
    }

    // A chosen entry, as the terminal's number key does: submenus open, disabled entries
    // and entries of a replaced menu do nothing, others close the menu and run the action.
    void choose(int32_t id) {
        auto it = entries_.find(id);
        if (it == entries_.end())
            return;
        const MenuItem& chosen = *it->second;
        if (chosen.isSeparator || !chosen.enabled || !chosen.action || chosen.submenu)
            return;
        std::shared_ptr<Menu> keep = menu_;
        const MenuItem item = chosen;
        closeMenu();
        item.action(item);
    }

    void hostWantsMenu() {
        if (!action_)
            return;
        popUpRequested_ = true;
        auto action = action_;
        action();
        popUpRequested_ = false;
    }

    void presentWithSwaynag(int32_t parent) {
        if (!allowSwaynag_ || !SwaynagMenuPresenter::available())
            return;
        if (!swaynag_)
            swaynag_ = std::make_unique<SwaynagMenuPresenter>();
        const Menu* menu = menu_.get();
        if (parent != 0) {
            auto it = entries_.find(parent);
            if (it == entries_.end() || !it->second->submenu)
                return;
            menu = it->second->submenu.get();
        }
        // One row per line, in menu order; separators are left out.
        std::vector<SwaynagMenuPresenter::Row> rows;
        for (const auto& [id, entry] : entries_) {
            if (!isIn(*entry, *menu) || entry->isSeparator)
                continue;
            SwaynagMenuPresenter::Row row;
            row.label = (entry->checked ? "✓ " : "") + entry->title;
            if (entry->submenu)
                row.label += " ▸";
            if (entry->enabled && (entry->action || entry->submenu))
                row.id = id;
            rows.push_back(std::move(row));
        }
        std::weak_ptr<FreedesktopStatusButton> weak = weak_from_this();
        const std::shared_ptr<Menu> shown = menu_;
        swaynag_->present(std::move(rows), [weak, shown](std::optional<int32_t> chosen) {
            auto self = weak.lock();
            if (!self || self->menu_ != shown)
                return;
            if (!chosen) {
                self->closeMenu();
                return;
            }
            auto it = self->entries_.find(*chosen);
            if (it != self->entries_.end() && it->second->submenu) {
                self->presentWithSwaynag(*chosen);
                return;
            }
            self->choose(*chosen);
        });
    }

    static std::string signatureOf(const Menu& menu) {
        std::string out;
        for (const MenuItem& item : menu.items()) {
            out += item.isSeparator ? "-" : "+";
            out += item.title + '\x1f' + item.toolTip + '\x1f';
            out += item.enabled ? 'e' : 'd';
            out += item.checked ? 'c' : 'u';
            out += item.action ? 'a' : 'n';
            if (item.submenu)
                out += "[" + signatureOf(*item.submenu) + "]";
            out += '\x1e';
        }
        return out;
    }

    static bool isIn(const MenuItem& entry, const Menu& menu) {
        for (const MenuItem& item : menu.items()) {
            if (&item == &entry)
                return true;
        }
        return false;
    }

    std::shared_ptr<SessionBus> bus_;
    std::string itemId_;
    bool allowSwaynag_;
    std::shared_ptr<StatusNotifierItem> item_;
    std::function<void()> action_;
    std::optional<SymbolImage> image_;
    bool disabled_ = false;
    bool highlighted_ = false;
    bool refreshPending_ = false;
    bool popUpRequested_ = false;

    std::shared_ptr<Menu> menu_;
    std::string signature_;
    bool menuOpen_ = false;
    // Ids grow across menus, so a click meant for a replaced menu finds nothing.
    int32_t nextId_ = 1;
    std::map<int32_t, const MenuItem*> entries_;
    std::unique_ptr<SwaynagMenuPresenter> swaynag_;
};

class FreedesktopStatusItem final : public StatusItem {
  public:
    explicit FreedesktopStatusItem(std::shared_ptr<StatusBarButton> button)
        : button_(std::move(button)) {}
    std::shared_ptr<StatusBarButton> button() override { return button_; }

  private:
    std::shared_ptr<StatusBarButton> button_;
};

}  // namespace

std::shared_ptr<StatusItem> FreedesktopStatusBar::statusItemWithLength(double) {
    auto button = std::make_shared<FreedesktopStatusButton>(bus_, itemId_, allowSwaynag_);
    button->start();
    return std::make_shared<FreedesktopStatusItem>(std::move(button));
}

std::optional<SymbolImage> FreedesktopStatusBar::imageWithSystemSymbolName(
    const std::string& name, const std::string& accessibilityDescription) {
    if (!StatusIconPixmaps::knows(name))
        return std::nullopt;
    return SymbolImage{name, accessibilityDescription, false};
}

}  // namespace platform
