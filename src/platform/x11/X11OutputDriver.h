#pragma once

// An X server's RandR monitors, for the display kit. A virtual display is a monitor of ours
// (a name with `monitorPrefix`, no outputs) over a region of the grown screen; every other
// monitor is a display we did not make. Each change is one server grab (RandrScreen), laid
// out by RandrLayout, so X's lack of negative coordinates stays below this driver: the kit
// sees the desktop laid out around the main display, which is listed first.
//
// A watcher thread with a connection of its own follows RandR's screen and CRTC events: one
// that our own last change did not cause bumps the generation, and a layout that someone else
// changed under us (another client's `xrandr --auto` shrinking the screen to its CRTCs, our
// monitor deleted, the main CRTC moved) is laid out again as we left it, shortly after the
// events stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "platform/displaykit/OutputDriver.h"
#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrScreen.h"

namespace platform {

class X11OutputDriver : public OutputDriver {
  public:
    struct Options {
        // Empty: $DISPLAY.
        std::string display;
        // The monitor that is the main display; else the primary one, else the first.
        std::optional<std::string> mainMonitor;
        // Our monitors' names start with it; the next free number follows.
        std::string monitorPrefix = "QVD-";
        // Bounds the check that the server answers before connecting.
        std::chrono::milliseconds timeout{2000};
        // Bounds each call that waits on the server: one that stops answering (stopped,
        // hung) costs a request this long at most, then its connection is dropped.
        std::chrono::milliseconds callTimeout{3000};
        // How long the screen must be quiet before a layout changed under us is restored.
        std::chrono::milliseconds settle{20};
    };

    explicit X11OutputDriver(Options options);
    ~X11OutputDriver() override;
    X11OutputDriver(const X11OutputDriver&) = delete;
    X11OutputDriver& operator=(const X11OutputDriver&) = delete;

    std::optional<DesktopInstance> connect() override;
    std::optional<std::vector<DesktopOutput>> listOutputs() override;
    CreatedOutput createOutput(const OutputChange& initial) override;
    DriverStatus applyOutputs(const std::vector<OutputChange>& changes) override;
    DriverStatus removeOutput(const std::string& name) override;
    DriverStatus parkOutput(const std::string& name, const DesktopOutput* main) override;
    std::optional<uint64_t> generation() override { return generation_.load(); }
    // Each change reads the monitors back under its grab: no one else's change came between.
    std::optional<std::vector<DesktopOutput>> takeListingOfChange() override;
    // A change is planned from the server read under its grab, relative to the main display.
    bool readsDesktopToApply() const override { return true; }
    DisplayCapture captureOf(const std::string& name) override;
    // Only a monitor with our prefix: a record can never make the helper delete another's.
    bool couldHaveMade(const std::string& name) const override { return ours(name); }

    // How often the layout was restored after someone else changed it.
    uint64_t restores() const { return restores_.load(); }
    const std::string& displayName() const { return displayName_; }

  private:
    // One of our monitors as we want it: relative to the main display.
    struct Wanted {
        uint32_t scale = 1;
        x11::RandrRect points;  // point rectangle
        x11::RandrRect pixels;  // pixel rectangle
        uint32_t mmWidth = 0;
        uint32_t mmHeight = 0;
    };

    using WantedSet = std::map<std::string, Wanted>;
    // What a planner decided besides the change, for the status the kit gets.
    enum class Verdict { ok, refused, unsupported };

    const x11::RandrMonitor* mainOf(const x11::RandrState& state) const;
    bool ours(const std::string& name) const;
    // The scale a monitor of ours reads at: its density over the main display's, rounded.
    static uint32_t scaleOf(const x11::RandrMonitor& monitor, const x11::RandrMonitor& main);
    static Wanted wanted(const x11::RandrRect& points, uint32_t scale,
                         const x11::RandrMonitor& main);
    // A monitor of ours as the server has it, relative to the main display.
    static Wanted current(const x11::RandrMonitor& monitor, const x11::RandrMonitor& main);
    static std::vector<x11::RandrPlacement> placements(const WantedSet& set);
    std::vector<DesktopOutput> outputsOf(const x11::RandrState& state) const;
    // One grab: `edit` turns the wanted set (a copy) into the new one from the state read
    // under the grab; the layout then holds exactly those monitors of ours, and `remove` is
    // deleted. The wanted set is kept only when the server took it.
    using Edit = std::function<Verdict(const x11::RandrState&, const x11::RandrMonitor& main,
                                       WantedSet&, std::string* error)>;
    DriverStatus layOutLocked(x11::RandrScreen& screen, const std::vector<std::string>& remove,
                              const Edit& edit, x11::RandrState* after) QVD_REQUIRES(mutex_);
    // The same for one of the kit's calls, on its connection; the listing the grab read back
    // is kept for takeListingOfChange.
    DriverStatus changeLocked(const std::vector<std::string>& remove, const Edit& edit)
        QVD_REQUIRES(mutex_);
    bool aliveLocked() QVD_REQUIRES(mutex_);
    void stopWatcher() QVD_EXCLUDES(mutex_);
    void watch(x11::RandrScreen* events, int wakeFd) QVD_EXCLUDES(mutex_);
    // Our monitors as `wanted_` has them, beside the main display and on the screen.
    bool inPlaceLocked(const x11::RandrState& state) const QVD_REQUIRES(mutex_);
    // An event our own last change caused (and so no news to the kit).
    bool expected(const x11::RandrEvent& event);

    const Options options_;
    const std::shared_ptr<x11::XCallDeadline> deadline_;
    std::string displayName_;

    Mutex mutex_;  // the kit's calls and the watcher
    std::unique_ptr<x11::RandrScreen> screen_ QVD_GUARDED_BY(mutex_);
    std::optional<DesktopInstance> instance_ QVD_GUARDED_BY(mutex_);
    WantedSet wanted_ QVD_GUARDED_BY(mutex_);
    std::optional<std::vector<DesktopOutput>> changeListing_ QVD_GUARDED_BY(mutex_);

    // What our last change will be heard as, for a while after it: the screen sizes it passed
    // through, the CRTCs' rectangles before and after it, and the CRTC of each output
    // (which it leaves as they were).
    struct Echo {
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        std::map<RRCrtc, std::vector<x11::RandrRect>> crtcs;
        std::map<RROutput, RRCrtc> outputs;
        std::chrono::steady_clock::time_point until{};
    };
    Mutex echoMutex_;
    Echo echo_ QVD_GUARDED_BY(echoMutex_);

    // The watcher's own connection and thread; only connect() starts and stops them.
    std::unique_ptr<x11::RandrScreen> events_;
    std::thread watcher_;
    int wakeFds_[2] = {-1, -1};
    std::atomic<bool> watcherEnded_{false};
    std::atomic<uint64_t> generation_{1};
    std::atomic<uint64_t> restores_{0};
};

}  // namespace platform
