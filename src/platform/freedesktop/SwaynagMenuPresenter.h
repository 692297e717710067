#pragma once

// Shows a menu on sway when the tray host draws none (swaybar calls ContextMenu/Activate
// and has no dbusmenu). One swaynag bar holds a single row of buttons, too narrow for the
// whole menu, so each menu line is a bar of its own with one button, stacked from the top
// edge in menu order (sway puts the newest bar nearest the edge, so the last line is started
// first): lines that can be chosen are live buttons, the others dimmed ones
// that do nothing. Bars are started one after another, each once the previous one is on
// screen, so the stack keeps its order. A pressed button prints a fixed line naming the
// entry on swaynag's standard output, which we read; no text of ours reaches a shell, only
// the digits of the entry's number. Any bar ending (a choice or its ✕) takes down the rest.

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
    struct Row {
        std::string label;
        std::optional<int32_t> id;  // absent: shown dimmed, cannot be chosen
        bool isText = false;        // a line of text instead of a button (an alert's)
    };

    // swaynag on the PATH and a Wayland session to show it in.
    static bool available();
    // The arguments of one row's swaynag (without the program name).
    static std::vector<std::string> arguments(const Row& row);
    // The entry a line of swaynag's output names, if any.
    static std::optional<int32_t> parseChoice(const std::string& line);

    explicit SwaynagMenuPresenter(std::string program = "swaynag");
    ~SwaynagMenuPresenter();
    SwaynagMenuPresenter(const SwaynagMenuPresenter&) = delete;
    SwaynagMenuPresenter& operator=(const SwaynagMenuPresenter&) = delete;

    // Replaces any menu still shown. `done` runs on the main queue with the chosen entry,
    // or nothing when the menu was dismissed. False when swaynag could not start.
    bool present(std::vector<Row> rows, std::function<void(std::optional<int32_t>)> done);
    void dismiss();
    // The swaynag processes running now.
    std::vector<pid_t> pids() const;

  private:
    struct Bar;
    bool spawnNext();
    void barOutput(const std::shared_ptr<Bar>& bar);
    void barLog(const std::shared_ptr<Bar>& bar);
    void finish(std::optional<int32_t> chosen);
    static void endBars(std::vector<std::shared_ptr<Bar>> bars);

    const std::string program_;
    std::vector<Row> rows_;
    size_t next_ = 0;
    std::vector<std::shared_ptr<Bar>> bars_;
    std::shared_ptr<DispatchSource> pacer_;
    std::function<void(std::optional<int32_t>)> done_;
};

}  // namespace platform
