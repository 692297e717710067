#pragma once

// One connection to an X server's screen through libXrandr (RandR 1.5 or later, for
// monitors): reads the screen's own state and changes it in one server grab.
//
// A change (`apply`) runs entirely under XGrabServer, so no other client sees or acts on a
// half-made layout: read the server, plan from what it holds, delete the named monitors that
// are present; grow the screen to hold both the old and the new layout; move the CRTCs; set
// the exact screen size; set the monitors (a name atom, a rectangle and a physical size, no
// outputs). Every request's error is checked, by its serial, at the next reply: a CRTC move
// answers a status, and one read of the monitors ends the steps, which also gives the layout
// they left. On any failure the steps done are undone, still under the grab, so the server
// is left as it was. Then the grab ends.
//
// X has no negative coordinates: every position here is the screen's own, from (0,0).
//
// Not thread-safe: one thread at a time per object (the backend holds a mutex around it).

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/XCallDeadline.h"

namespace platform::x11 {

class XErrorTrap;

struct RandrRect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int64_t maxX() const { return int64_t{x} + width; }
    int64_t maxY() const { return int64_t{y} + height; }
    bool operator==(const RandrRect&) const = default;
};

struct RandrCrtc {
    RRCrtc id = 0;
    RandrRect rect;
    RRMode mode = 0;
    Rotation rotation = RR_Rotate_0;
    std::vector<RROutput> outputs;
    bool active() const { return mode != 0 && !outputs.empty(); }
};

struct RandrOutput {
    RROutput id = 0;
    std::string name;
    RRCrtc crtc = 0;
    bool connected = false;
};

struct RandrMonitor {
    std::string name;
    bool primary = false;
    bool automatic = false;
    RandrRect rect;
    uint32_t mmWidth = 0;
    uint32_t mmHeight = 0;
    std::vector<RROutput> outputs;
};

struct RandrState {
    uint32_t width = 0;  // the screen (framebuffer), pixels
    uint32_t height = 0;
    uint32_t mmWidth = 0;
    uint32_t mmHeight = 0;
    uint32_t minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    std::vector<RandrCrtc> crtcs;  // the active ones only
    std::vector<RandrOutput> outputs;
    std::vector<RandrMonitor> monitors;  // XRRGetMonitors' order

    const RandrMonitor* monitor(const std::string& name) const;
    const RandrCrtc* crtc(RRCrtc id) const;
    // The CRTCs that drive a monitor's outputs.
    std::vector<const RandrCrtc*> crtcsOf(const RandrMonitor& monitor) const;
};

// One RandR event, as far as telling our own changes from others' needs.
struct RandrEvent {
    enum class Kind { screen, crtc, output, other } kind = Kind::other;
    uint32_t width = 0, height = 0;  // screen: its new size; crtc: its size
    RRCrtc crtc = 0;                 // crtc: which, and where it is now; output: its CRTC now
    int32_t x = 0, y = 0;
    RROutput output = 0;  // output: which
};

struct RandrCrtcMove {
    RRCrtc crtc = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const RandrCrtcMove&) const = default;
};

struct RandrMonitorSpec {
    std::string name;
    RandrRect rect;
    uint32_t mmWidth = 0;
    uint32_t mmHeight = 0;
    bool operator==(const RandrMonitorSpec&) const = default;
};

// What one grab does. Steps already in effect are skipped.
struct RandrChange {
    std::vector<std::string> deleteMonitors;  // when present
    std::vector<RandrCrtcMove> moves;
    std::optional<std::pair<uint32_t, uint32_t>> screenSize;  // exact, pixels
    std::vector<RandrMonitorSpec> setMonitors;                // replace same-named ones
};

class RandrScreen {
  public:
    // Null with a reason when the display cannot be opened or lacks RandR 1.5.
    // `name` empty: $DISPLAY. With `deadline`, no call waits on the server past its bound
    // (XOpenDisplay's own set-up aside: `answers` bounds that): the connection is lost
    // instead, and the call fails.
    static std::unique_ptr<RandrScreen> open(const std::string& name, std::string* error,
                                             std::shared_ptr<XCallDeadline> deadline = nullptr);
    // True when an X server answers the connection set-up at `name` within `timeout` (any
    // answer counts, a refusal for want of authorisation too). Bounded where XOpenDisplay
    // is not.
    static bool answers(const std::string& name, std::chrono::milliseconds timeout);

    ~RandrScreen();
    RandrScreen(const RandrScreen&) = delete;
    RandrScreen& operator=(const RandrScreen&) = delete;

    const std::string& displayName() const { return name_; }
    int majorVersion() const { return major_; }
    int minorVersion() const { return minor_; }
    bool lost() const { return lost_.load(); }
    // Marks the connection lost when the server has closed it, without a round trip. Every
    // operation starts with it: libX11 1.8.4 leaves the display unlocked after an I/O error
    // handler returns, so the I/O error path is kept for a server that dies mid-call.
    bool checkAlive();
    Display* display() const { return display_; }
    Window root() const { return root_; }

    // The screen as the server has it now (nothing cached). Nothing when the connection is
    // lost or a query failed. `monitorsOnly`: the screen size and the monitors, without
    // their outputs and CRTCs (one round trip).
    std::optional<RandrState> read(std::string* error = nullptr, bool monitorsOnly = false);
    // One grab; false with a reason, and the server as before, when a step failed. `after`:
    // the screen size and monitors read back under the same grab once the steps were done.
    bool apply(const RandrChange& change, std::string* error = nullptr,
               RandrState* after = nullptr);
    // The same, with the change planned under the grab from the state read there. A plan
    // that answers nothing changes nothing and fails the call with its reason.
    using Planner = std::function<std::optional<RandrChange>(const RandrState&, std::string*)>;
    bool apply(const Planner& plan, std::string* error = nullptr, RandrState* after = nullptr);

    // Takes the change events the server has sent so far without waiting for any (not on a
    // connection that selectScreenChanges gave to a watcher).
    void takeQueuedEvents();

    // Events: after selectScreenChanges, `fd` becomes readable when the server sent some;
    // takeEvents drains them (takeScreenChanges: how many there were).
    bool selectScreenChanges();
    int fd() const;
    int takeScreenChanges();
    std::vector<RandrEvent> takeEvents();

  private:
    RandrScreen(Display* display, std::string name, std::shared_ptr<XCallDeadline> deadline);
    // The guard of one call that waits on the server, when calls are bounded.
    std::optional<XCallDeadline::Guard> bounded();
    bool readState(RandrState* state, std::string* error, bool monitorsOnly = false);
    // The same, with the errors going to (and checked in) a trap the caller holds.
    bool readStateTrapped(const XErrorTrap& trap, RandrState* state, std::string* error,
                          bool monitorsOnly);
    // The CRTCs behind `outputs` from what is known of the outputs; false when that no
    // longer holds (then nothing is added to `state`).
    bool readCrtcsKnown(const std::vector<RROutput>& outputs, RandrState* state);
    bool readCrtcsAnew(const std::vector<RROutput>& outputs, RandrState* state, std::string* error);
    // Keeps the known CRTCs and outputs as an event tells.
    void noteEvent(const XEvent& event);
    bool applyUnderGrab(const RandrState& before, const RandrChange& change, std::string* error,
                        RandrState* after);
    void undoUnderGrab(const RandrState& before, const std::vector<std::string>& setNames);
    // Requests only: their errors are read at the next reply or sync.
    void setScreenSize(uint32_t width, uint32_t height, uint32_t mmWidth, uint32_t mmHeight);
    void setMonitor(const RandrMonitorSpec& spec);
    void deleteMonitor(const std::string& name);
    // Answers the server's status; false also when an earlier request failed meanwhile.
    bool moveCrtc(const RandrCrtc& crtc, int32_t x, int32_t y, std::string* error);
    Atom atom(const std::string& name);

    Display* display_;
    std::string name_;
    const std::shared_ptr<XCallDeadline> deadline_;
    Window root_ = 0;
    int major_ = 0;
    int minor_ = 0;
    int eventBase_ = 0;
    int errorBase_ = 0;
    // The screen size range does not change while the server runs.
    std::optional<std::array<int, 4>> sizeRange_;
    // Events are taken by takeEvents (the watcher's connection), not while reading.
    bool watching_ = false;
    std::atomic<bool> lost_{false};
    // Atoms live as long as the server: both ways, so names cost no round trip.
    std::map<std::string, Atom> atoms_;
    std::map<Atom, std::string> atomNames_;
    Time configTimestamp_ = CurrentTime;
    // An output's name never changes; its CRTC is checked on every read.
    std::map<RROutput, RandrOutput> knownOutputs_;
    // CRTCs as last read, kept as the server has them by their change events: a move, a new
    // mode or size is told with the CRTC's new state; an output that changes CRTC, or CRTCs
    // that come or go, have them read again.
    std::map<RRCrtc, RandrCrtc> knownCrtcs_;
};

}  // namespace platform::x11
