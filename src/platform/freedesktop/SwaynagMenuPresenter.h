#pragma once

// Shows a menu on sway when the tray host draws none (swaybar calls ContextMenu/Activate
// and has no dbusmenu): a swaynag bar whose message is the menu's text lines and whose
// buttons are its entries. Each button prints a fixed line naming the entry on swaynag's
// standard output, which we read; no text of ours ever reaches a shell, only the digits
// of the entry's number.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch.h"

namespace platform {

class SwaynagMenuPresenter {
  public:
    struct Choice {
        std::string label;
        int32_t id = 0;
    };

    // swaynag on the PATH and a Wayland session to show it in.
    static bool available();
    // The swaynag program's arguments for a menu (without the program name).
    static std::vector<std::string> arguments(const std::string& message,
                                              const std::vector<Choice>& choices);
    // The entry a line of swaynag's output names, if any.
    static std::optional<int32_t> parseChoice(const std::string& line);

    explicit SwaynagMenuPresenter(std::string program = "swaynag");
    ~SwaynagMenuPresenter();
    SwaynagMenuPresenter(const SwaynagMenuPresenter&) = delete;
    SwaynagMenuPresenter& operator=(const SwaynagMenuPresenter&) = delete;

    // Replaces any bar still shown. `done` runs on the main queue with the chosen entry,
    // or nothing when the bar was dismissed. False when swaynag could not start.
    bool present(const std::string& message, const std::vector<Choice>& choices,
                 std::function<void(std::optional<int32_t>)> done);
    void dismiss();
    // The running swaynag, 0 when none.
    pid_t pid() const { return pid_; }

  private:
    struct Running;
    void finished(const std::shared_ptr<Running>& running);

    const std::string program_;
    pid_t pid_ = 0;
    std::shared_ptr<Running> running_;
};

}  // namespace platform
