/*
 * Makes, moves and deletes named monitors on an X screen and puts them back when other clients
 * disturb them. Changes end in layOutLocked(), which edits a copy of the wanted set, has a layout
 * planned from the server's state and stores the copy only once the change was applied. A second
 * connection belongs to a watcher thread, which waits for events to settle, compares the screen
 * with the wanted set and lays it out again if they differ. mutex_ guards the kit's connection and
 * the wanted set; echoMutex_ guards the note of events our own change will cause.
 */
#include "platform/x11/X11OutputDriver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/displaykit/OwnedOutputRecord.h"

namespace platform {

using x11::RandrLayout;
using x11::RandrMonitor;
using x11::RandrRect;
using x11::RandrScreen;
using x11::RandrState;

namespace {

using Clock = std::chrono::steady_clock;

// A density when a monitor reports no physical size: the screen's usual 96 dpi.
constexpr double kDefaultPixelsPerMm = 96.0 / 25.4;

double pixelsPerMm(const RandrMonitor& m) {
    return m.mmWidth > 0 ? static_cast<double>(m.rect.width) / m.mmWidth : kDefaultPixelsPerMm;
}

pid_t serverPid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return 0;  // not a local socket
    return credentials.pid;
}

bool onScreen(const RandrMonitor& m, const RandrState& state) {
    return m.rect.width > 0 && m.rect.height > 0 && m.rect.x >= 0 && m.rect.y >= 0 &&
           m.rect.maxX() <= state.width && m.rect.maxY() <= state.height;
}

}  // namespace

X11OutputDriver::X11OutputDriver(Options options)
    : options_(std::move(options)),
      deadline_(std::make_shared<x11::XCallDeadline>(options_.callTimeout)) {}

X11OutputDriver::~X11OutputDriver() {
    stopWatcher();
}

// ---- the connection ----

bool X11OutputDriver::aliveLocked() {
    return screen_ && screen_->checkAlive() && !watcherEnded_.load();
}

std::optional<DesktopInstance> X11OutputDriver::connect() {
    {
        // The lock is held for this check only. stopWatcher() below joins a thread that may itself
        // be waiting for mutex_, so joining with the lock held would deadlock.
        MutexLock lock(mutex_);
        if (aliveLocked())
            return instance_;
    }
    // Gone, or never there: a new connection, and a new watcher with it.
    stopWatcher();
    std::unique_ptr<RandrScreen> screen;
    std::unique_ptr<RandrScreen> events;
    std::string error;
    if (RandrScreen::answers(options_.display, options_.timeout)) {
        screen = RandrScreen::open(options_.display, &error, deadline_);
        if (screen)
            events = RandrScreen::open(options_.display, &error, deadline_);
    }
    MutexLock lock(mutex_);
    screen_.reset();
    // Both connections or none: without the second there would be no watcher. The old screen_ is
    // already gone here, so a failure leaves the driver disconnected and the next connect() starts
    // afresh.
    if (!screen || !events || !events->selectScreenChanges())
        return std::nullopt;
    const pid_t pid = serverPid(screen->fd());
    const DesktopInstance instance{screen->displayName(), pid, pid ? processStartTime(pid) : 0};
    // A reconnect to the same server instance keeps the wanted set, so monitors made before the
    // break are still known and restored. A different display name, pid or start time means
    // another server, where keeping the set would make the watcher recreate displays that are
    // lost.
    if (instance_ != instance)
        wanted_.clear();  // the monitors went with the server before
    instance_ = instance;
    displayName_ = screen->displayName();
    screen_ = std::move(screen);
    events_ = std::move(events);
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        screen_.reset();
        events_.reset();
        return std::nullopt;
    }
    watcherEnded_ = false;
    watcher_ =
        std::thread([this, events = events_.get(), wake = wakeFds_[0]] { watch(events, wake); });
    ++generation_;
    return instance_;
}

void X11OutputDriver::stopWatcher() {
    if (watcher_.joinable()) {
        // poll() in watch() may be waiting with no timeout, so a byte in the pipe is what wakes
        // it. The join comes before the pipe is closed and events_ destroyed, because the thread
        // uses both while it runs.
        const char byte = 0;
        (void)!::write(wakeFds_[1], &byte, 1);
        watcher_.join();
    }
    for (int& fd : wakeFds_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    events_.reset();
}

// ---- reading ----

bool X11OutputDriver::ours(const std::string& name) const {
    return name.compare(0, options_.monitorPrefix.size(), options_.monitorPrefix) == 0;
}

const RandrMonitor* X11OutputDriver::mainOf(const RandrState& state) const {
    // A main display named in the options has no substitute: when it is absent or has no width the
    // result is null, and layOutLocked() then refuses the change instead of arranging displays
    // round another monitor.
    if (options_.mainMonitor) {
        const RandrMonitor* named = state.monitor(*options_.mainMonitor);
        return named && named->rect.width > 0 ? named : nullptr;
    }
    return RandrLayout::mainMonitor(state, options_.monitorPrefix);
}

uint32_t X11OutputDriver::scaleOf(const RandrMonitor& monitor, const RandrMonitor& main) {
    if (monitor.mmWidth == 0)
        return 1;
    // Reads back the scale that wanted() wrote as a physical size. With a main display of 1920
    // pixels over 508 mm (3.78 per mm), 1280 points at scale 2 are stored as 339 mm for 2560
    // pixels, or 7.55 per mm. The ratio of 1.998 rounds to 2; without rounding, whole millimetres
    // would spoil the result.
    const double ratio = pixelsPerMm(monitor) / pixelsPerMm(main);
    return static_cast<uint32_t>(std::max(1.0, std::round(ratio)));
}

X11OutputDriver::Wanted X11OutputDriver::wanted(const RandrRect& points, uint32_t scale,
                                                const RandrMonitor& main) {
    Wanted w;
    w.scale = std::max<uint32_t>(scale, 1);
    w.points = points;
    w.pixels = RandrLayout::pixelRect(points, w.scale, main.rect.width, main.rect.height);
    // The main display's density times the scale: its point size at the main display's.
    const double perMm = pixelsPerMm(main);
    // At least 1 mm, because scaleOf() takes a width of 0 for no size at all and would lose the
    // scale.
    w.mmWidth = static_cast<uint32_t>(std::max(1L, std::lround(points.width / perMm)));
    w.mmHeight = static_cast<uint32_t>(std::max(1L, std::lround(points.height / perMm)));
    return w;
}

X11OutputDriver::Wanted X11OutputDriver::current(const RandrMonitor& monitor,
                                                 const RandrMonitor& main) {
    const uint32_t scale = scaleOf(monitor, main);
    const RandrRect pixels = RandrLayout::relative(monitor.rect, main);
    Wanted w;
    w.scale = scale;
    w.pixels = pixels;
    w.points = RandrLayout::pointRect(pixels, scale, main.rect.width, main.rect.height);
    w.mmWidth = monitor.mmWidth;
    w.mmHeight = monitor.mmHeight;
    return w;
}

std::vector<x11::RandrPlacement> X11OutputDriver::placements(const WantedSet& set) {
    std::vector<x11::RandrPlacement> out;
    for (const auto& [name, w] : set)
        out.push_back({name, w.pixels, w.mmWidth, w.mmHeight});
    return out;
}

std::vector<DesktopOutput> X11OutputDriver::outputsOf(const RandrState& state) const {
    const RandrMonitor* main = mainOf(state);
    auto output = [&](const RandrMonitor& m) {
        DesktopOutput d;
        d.name = m.name;
        d.active = onScreen(m, state);
        d.x = m.rect.x;
        d.y = m.rect.y;
        d.width = m.rect.width;
        d.height = m.rect.height;
        // The mode stays in pixels even for our monitors, whose width and height become points
        // below: 2560 x 1600 pixels at scale 2 are listed as 1280 x 800. The 0 stands for the
        // refresh rate, which a monitor does not have.
        d.currentMode = OutputMode{m.rect.width, m.rect.height, 0};
        if (ours(m.name) && main) {
            // Points relative to the main display, then in the screen's frame again.
            const Wanted w = current(m, *main);
            d.scale = w.scale;
            d.x = main->rect.x + int64_t{w.points.x};
            d.y = main->rect.y + int64_t{w.points.y};
            d.width = w.points.width;
            d.height = w.points.height;
        }
        return d;
    };
    // The main display first, then the others in the server's order, ours last.
    std::vector<DesktopOutput> out;
    if (main)
        out.push_back(output(*main));
    for (bool mine : {false, true}) {
        for (const RandrMonitor& m : state.monitors) {
            if (&m != main && ours(m.name) == mine)
                out.push_back(output(m));
        }
    }
    return out;
}

std::optional<std::vector<DesktopOutput>> X11OutputDriver::listOutputs() {
    MutexLock lock(mutex_);
    if (!aliveLocked())
        return std::nullopt;
    auto state = screen_->read(nullptr, true);
    if (!state)
        return std::nullopt;
    return outputsOf(*state);
}

// ---- changing ----

DriverStatus X11OutputDriver::layOutLocked(RandrScreen& screen,
                                           const std::vector<std::string>& remove, const Edit& edit,
                                           RandrState* after) {
    Verdict verdict = Verdict::ok;
    // The edit works on a copy, so a refused plan or a failed apply leaves wanted_ as it was, and
    // the watcher goes on restoring the last layout that succeeded.
    const WantedSet base = wanted_;
    WantedSet next;
    const RandrScreen::Planner plan = [&](const RandrState& state,
                                          std::string* error) -> std::optional<x11::RandrChange> {
        const RandrMonitor* main = mainOf(state);
        if (!main) {
            verdict = Verdict::refused;
            return std::nullopt;
        }
        next = base;
        for (const auto& name : remove)
            next.erase(name);
        verdict = edit ? edit(state, *main, next, error) : Verdict::ok;
        if (verdict != Verdict::ok)
            return std::nullopt;
        auto change = RandrLayout::plan(state, *main, placements(next), remove, error);
        if (!change) {
            verdict = Verdict::refused;
            return change;
        }
        // Known before the first step goes out, so that the watcher, which may hear the steps
        // while the grab lasts, takes them for ours.
        const auto [width, height] =
            change->screenSize.value_or(std::pair<uint32_t, uint32_t>{state.width, state.height});
        // Two screen sizes are expected: one that holds both the old and the new screen, and the
        // final one. Going from 1920 x 1200 to 3200 x 1080 accepts 3200 x 1200 and 3200 x 1080. A
        // CRTC may report its old or its new place, an output only the CRTC it already had.
        Echo echo;
        echo.sizes = {{std::max(width, state.width), std::max(height, state.height)},
                      {width, height}};
        for (const auto& crtc : state.crtcs)
            echo.crtcs[crtc.id] = {crtc.rect};
        for (const auto& move : change->moves) {
            if (const auto* crtc = state.crtc(move.crtc)) {
                echo.crtcs[move.crtc].push_back(
                    {move.x, move.y, crtc->rect.width, crtc->rect.height});
            }
        }
        for (const auto& output : state.outputs)
            echo.outputs[output.id] = output.crtc;
        // An event after this time counts as someone else's. That raises the generation but causes
        // no needless layout, as watch() compares before it restores.
        echo.until = Clock::now() + std::chrono::milliseconds(500);
        MutexLock echoLock(echoMutex_);
        echo_ = std::move(echo);
        return change;
    };
    const bool applied = screen.apply(plan, nullptr, after);
    if (screen.lost())
        return DriverStatus::gone;
    if (!applied)
        return verdict == Verdict::unsupported ? DriverStatus::unsupported : DriverStatus::refused;
    wanted_ = std::move(next);
    return DriverStatus::ok;
}

DriverStatus X11OutputDriver::changeLocked(const std::vector<std::string>& remove,
                                           const Edit& edit) {
    // Dropped first, so that after a failed change takeListingOfChange() cannot hand out the
    // listing of an earlier one.
    changeListing_.reset();
    RandrState after;
    const DriverStatus status = layOutLocked(*screen_, remove, edit, &after);
    if (status == DriverStatus::ok)
        changeListing_ = outputsOf(after);
    return status;
}

std::optional<std::vector<DesktopOutput>> X11OutputDriver::takeListingOfChange() {
    MutexLock lock(mutex_);
    return std::exchange(changeListing_, std::nullopt);
}

CreatedOutput X11OutputDriver::createOutput(const OutputChange& initial) {
    MutexLock lock(mutex_);
    if (!aliveLocked())
        return {DriverStatus::gone, {}};
    std::string name;
    const DriverStatus status = changeLocked(
        {}, [&](const RandrState& state, const RandrMonitor& main, WantedSet& next, std::string*) {
            // Picks the lowest number free both on the server and in the wanted set: with QVD-1
            // and QVD-3 taken it gives QVD-2. The wanted set counts too, since a monitor another
            // client deleted is still ours to restore and its name must not go to a second
            // display.
            for (int n = 1; name.empty(); ++n) {
                const std::string candidate = options_.monitorPrefix + std::to_string(n);
                if (!state.monitor(candidate) && !next.count(candidate))
                    name = candidate;
            }
            const uint32_t scale =
                static_cast<uint32_t>(std::max<int64_t>(initial.scale.value_or(1), 1));
            const int64_t pixelW = initial.mode ? initial.mode->pixelWidth : 1280 * scale;
            const int64_t pixelH = initial.mode ? initial.mode->pixelHeight : 800 * scale;
            if (pixelW <= 0 || pixelH <= 0)
                return Verdict::refused;
            // Where the default arrangement puts it, right of the main display and centred
            // beside it, so that placing it there changes nothing; the kit places it next.
            const int64_t height = pixelH / scale;
            // Beside a main display of 1920 x 1080, the default 1280 x 800 points get x 1920 and y
            // 140, from (1080 - 800) / 2. A display taller than the main one gets a negative y:
            // 1200 points give -60.
            const auto centred = static_cast<int32_t>(
                std::lround(static_cast<double>(int64_t{main.rect.height} - height) / 2));
            const RandrRect points{static_cast<int32_t>(main.rect.width), centred,
                                   static_cast<uint32_t>(pixelW / scale),
                                   static_cast<uint32_t>(height)};
            next[name] = wanted(points, scale, main);
            return Verdict::ok;
        });
    if (status != DriverStatus::ok)
        return {status, {}};
    return {DriverStatus::ok, name};
}

DriverStatus X11OutputDriver::applyOutputs(const std::vector<OutputChange>& changes) {
    MutexLock lock(mutex_);
    if (!aliveLocked())
        return DriverStatus::gone;
    return changeLocked(
        {}, [&](const RandrState& state, const RandrMonitor& main, WantedSet& next, std::string*) {
            // The kit's positions are the main display's plus a relative one; the main
            // display's own is pinned in the batch (or is where it is).
            int64_t frameX = main.rect.x, frameY = main.rect.y;
            // A pass of its own, since the main display's entry may stand after those placed
            // relative to it. With the main display pinned at x 1280, a display asked for at 0
            // becomes -1280 below, to the left of it.
            for (const OutputChange& c : changes) {
                if (c.output == main.name) {
                    frameX = c.x.value_or(frameX);
                    frameY = c.y.value_or(frameY);
                }
            }
            for (const OutputChange& c : changes) {
                const RandrMonitor* present = state.monitor(c.output);
                if (!ours(c.output)) {
                    // X places the displays we did not make itself; no mode of theirs is ours
                    // to change.
                    if (!present || c.mode || (c.scale && *c.scale != 1))
                        return Verdict::unsupported;
                    if (present != &main &&
                        ((c.x && *c.x != present->rect.x) || (c.y && *c.y != present->rect.y)))
                        return Verdict::unsupported;
                    continue;
                }
                auto it = next.find(c.output);
                // A monitor of ours that the wanted set lacks, such as one an earlier helper made,
                // is taken in as the server shows it, so that values the change leaves out keep
                // their present state.
                if (it == next.end()) {
                    if (!present)
                        return Verdict::refused;
                    it = next.emplace(c.output, current(*present, main)).first;
                }
                const Wanted& was = it->second;
                const uint32_t scale =
                    static_cast<uint32_t>(std::max<int64_t>(c.scale.value_or(was.scale), 1));
                const int64_t pixelW = c.mode ? c.mode->pixelWidth : was.pixels.width;
                const int64_t pixelH = c.mode ? c.mode->pixelHeight : was.pixels.height;
                // Points must be whole: 2560 x 1600 at scale 2 is 1280 x 800, while a width of
                // 2561 is refused. A change of scale alone keeps the pixels, so going from 1 to 2
                // halves the size in points. One refusal drops the whole batch, because `next` is
                // then discarded.
                if (pixelW <= 0 || pixelH <= 0 || pixelW % scale || pixelH % scale)
                    return Verdict::refused;
                const RandrRect points{static_cast<int32_t>(c.x ? *c.x - frameX : was.points.x),
                                       static_cast<int32_t>(c.y ? *c.y - frameY : was.points.y),
                                       static_cast<uint32_t>(pixelW / scale),
                                       static_cast<uint32_t>(pixelH / scale)};
                it->second = wanted(points, scale, main);
            }
            return Verdict::ok;
        });
}

DriverStatus X11OutputDriver::removeOutput(const std::string& name) {
    MutexLock lock(mutex_);
    if (!aliveLocked())
        return DriverStatus::gone;
    // With no edit, the name is simply erased from the wanted set. It is passed to the planner as
    // well, so a monitor that was never in the set is named for deletion too.
    return changeLocked({name}, nullptr);
}

// A monitor is a screen to every window manager wherever it lies, so a spare cannot be put
// out of the way: it goes, as a removed one does.
DriverStatus X11OutputDriver::parkOutput(const std::string& name, const DesktopOutput*) {
    return removeOutput(name);
}

DisplayCapture X11OutputDriver::captureOf(const std::string& name) {
    MutexLock lock(mutex_);
    DisplayCapture capture;
    capture.fields = {
        {"backend", std::string("x11")}, {"display", displayName_}, {"monitor", name}};
    RandrRect rect;
    if (aliveLocked()) {
        if (auto state = screen_->read(nullptr, true)) {
            if (const RandrMonitor* m = state->monitor(name))
                rect = m->rect;
        }
    }
    capture.fields.emplace_back("x", int64_t{rect.x});
    capture.fields.emplace_back("y", int64_t{rect.y});
    capture.fields.emplace_back("width", int64_t{rect.width});
    capture.fields.emplace_back("height", int64_t{rect.height});
    return capture;
}

// ---- the watcher ----

bool X11OutputDriver::expected(const x11::RandrEvent& event) {
    // Takes echoMutex_ and not mutex_: layOutLocked() runs with mutex_ held, and the watcher must
    // be able to judge events during that call without waiting for it to end.
    MutexLock lock(echoMutex_);
    if (Clock::now() > echo_.until)
        return false;
    switch (event.kind) {
        case x11::RandrEvent::Kind::screen:
            return std::find(echo_.sizes.begin(), echo_.sizes.end(),
                             std::pair{event.width, event.height}) != echo_.sizes.end();
        case x11::RandrEvent::Kind::crtc: {
            // Where the change moved it, or where it was: a new screen size is told with every
            // CRTC's position, moved or not.
            const RandrRect rect{event.x, event.y, event.width, event.height};
            auto it = echo_.crtcs.find(event.crtc);
            return it != echo_.crtcs.end() &&
                   std::find(it->second.begin(), it->second.end(), rect) != it->second.end();
        }
        case x11::RandrEvent::Kind::output: {
            // Still on the CRTC it was on (none for an output that drove nothing).
            auto it = echo_.outputs.find(event.output);
            return event.crtc == (it != echo_.outputs.end() ? it->second : RRCrtc{0});
        }
        case x11::RandrEvent::Kind::other:
            return false;
    }
    return false;
}

void X11OutputDriver::watch(RandrScreen* events, int wakeFd) {
    // A look at the layout is due this long after the last events (pending: armed). The
    // events connection is this thread's alone; the lock is taken only to compare with, and
    // restore, what the kit's calls made.
    bool pending = false;
    Clock::time_point due{};
    auto take = [&] {
        const auto taken = events->takeEvents();
        if (taken.empty())
            return;
        // One foreign event in the batch is enough to raise the generation. Our own events arm the
        // look at the layout too, and each new batch pushes it back, so a burst is examined once,
        // after a quiet time of `settle`.
        if (!std::all_of(taken.begin(), taken.end(),
                         [&](const x11::RandrEvent& e) { return expected(e); }))
            ++generation_;
        pending = true;
        due = Clock::now() + options_.settle;
    };
    while (true) {
        int timeout = -1;
        if (pending) {
            // Rounded up, because poll() counts whole milliseconds: 0.4 ms left would become a
            // timeout of 0 and spin until due, whereas 1 ms sleeps past it.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
            timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{events->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
        take();
        if (events->lost())
            break;
        if (!pending || Clock::now() < due)
            continue;
        pending = false;
        auto state = events->read(nullptr, true);
        if (!state)
            continue;
        bool restored = false;
        {
            MutexLock lock(mutex_);
            // The same events wait on the kit's connection; taken now, they cannot pile up
            // there while the kit asks nothing.
            if (screen_)
                screen_->takeQueuedEvents();
            // Compared first, since a restore sends events that bring the loop here again, and
            // finding everything in place is what ends that cycle. A restore that is refused is
            // not tried again until another event arrives.
            if (!inPlaceLocked(*state) &&
                layOutLocked(*events, {}, nullptr, nullptr) == DriverStatus::ok)
                restored = true;
        }
        if (restored) {
            ++restores_;
            ++generation_;
        }
        take();  // our own restore's events, read meanwhile: one more look once they settle
    }
    // The flag makes aliveLocked() fail, so the next connect() replaces both connections and
    // starts a new watcher, even if the kit's own connection still works.
    watcherEnded_ = true;
    ++generation_;
}

bool X11OutputDriver::inPlaceLocked(const RandrState& state) const {
    const RandrMonitor* main = mainOf(state);
    if (!main)
        return true;  // nothing to lay out beside
    // An empty wanted set counts as in place, so the watcher does not rearrange a screen that
    // holds none of our displays. Places are measured from where the main display is now, so
    // another client moving only the main display also calls for a restore. The physical size is
    // compared because it carries the scale.
    for (const auto& [name, w] : wanted_) {
        const RandrMonitor* m = state.monitor(name);
        if (!m || !onScreen(*m, state) || m->rect != RandrLayout::absolute(w.pixels, *main) ||
            m->mmWidth != w.mmWidth || m->mmHeight != w.mmHeight)
            return false;
    }
    return true;
}

}  // namespace platform
