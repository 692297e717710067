/*
 * Lists, creates, resizes, places and removes mutter's monitors over the session bus. connect()
 * comes first: it sets the connection and the mutter owner the other calls rely on, and drops the
 * monitors of ours when either is lost. A monitor of ours lives in held_ as a screen cast session
 * plus a PipeWire consumer, and the format the consumer offers sets its size. Signals arrive in
 * Watch on the bus thread; the driver polls its counters to tell when mutter has finished a
 * change. applyOutputs() changes the sizes first, then sends one layout for the whole desktop.
 */
#include "platform/gnome/MutterOutputDriver.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/Mutex.h"
#include "platform/gnome/MutterLayoutFrame.h"

namespace platform {

// What the bus thread sees: who owns mutter's names, and a generation bumped whenever
// mutter's monitors may have changed (MonitorsChanged, an owner coming or going, a session
// of ours ending, our connection going).
class MutterOutputDriver::Watch : public SessionBusClient,
                                  public std::enable_shared_from_this<Watch> {
  public:
    // An empty name means nobody owns it, but only once known is true; before that the owners have
    // still to be asked for. changes is a stamp that moves with each signal or connection change,
    // so that learned() can tell a stale answer.
    struct Owners {
        std::string displayConfig;
        std::string screenCast;
        bool known = false;
        uint64_t changes = 0;
    };

    std::atomic<uint64_t> generation{1};
    // MonitorsChanged signals seen: mutter sends one once it has applied a configuration.
    std::atomic<uint64_t> monitorsChanged{0};

    void bump() { generation.fetch_add(1); }

    // Returns a copy, so the caller can make slow bus calls without holding the lock the signal
    // handler needs.
    Owners owners() {
        MutexLock lock(mutex_);
        return owners_;
    }
    // Stores owners asked for while no signal changed them meanwhile.
    void learned(const Owners& asked) {
        MutexLock lock(mutex_);
        // Example: owners asked for at stamp 5 while a signal moves it to 6. The answer may be
        // older than the signal, so it is dropped; if known is still false, the next connect()
        // asks again.
        if (owners_.changes != asked.changes)
            return;
        owners_.displayConfig = asked.displayConfig;
        owners_.screenCast = asked.screenCast;
        owners_.known = true;
    }

    void busConnected(GDBusConnection* connection) override {
        auto subscribe = [&](const char* sender, const char* interface, const char* member,
                             const char* path, const char* arg0) {
            // Each subscription gets a weak pointer of its own on the heap, which freeWeak()
            // deletes along with the subscription. Being weak, it does not keep the Watch alive,
            // and a signal arriving after the driver has gone finds nothing to lock.
            subscriptions_.push_back(g_dbus_connection_signal_subscribe(
                connection, sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
                &Watch::signalled, new std::weak_ptr<Watch>(weak_from_this()), &Watch::freeWeak));
        };
        subscriptions_.clear();
        // The last argument filters on the signal's first argument, the name that changed owner,
        // so only these two names reach signalled().
        subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                  "/org/freedesktop/DBus", mutterDisplayConfigName);
        subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                  "/org/freedesktop/DBus", mutterScreenCastName);
        subscribe(nullptr, mutterDisplayConfigName, "MonitorsChanged", mutterDisplayConfigPath,
                  nullptr);
        {
            // Unknown again, since owners learned on an earlier connection mean nothing on this
            // one. The stamp moves on instead of restarting, or an answer still under way could
            // match it. The subscriptions are already in place, so later changes come as signals.
            MutexLock lock(mutex_);
            owners_ = Owners{{}, {}, false, owners_.changes + 1};
        }
        bump();
    }

    void busDisconnected() override {
        subscriptions_.clear();  // gone with their connection
        {
            // Known and empty: without a bus there is nobody to ask, and connect() takes it as
            // mutter being away.
            MutexLock lock(mutex_);
            owners_ = Owners{{}, {}, true, owners_.changes + 1};
        }
        bump();
    }

  private:
    static void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* signal, GVariant* parameters, gpointer data) {
        auto self = static_cast<std::weak_ptr<Watch>*>(data)->lock();
        if (!self)
            return;
        if (std::string(signal) == "NameOwnerChanged" &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
            const char *name, *newOwner;
            // The & forms borrow the strings from the parameters, which is enough because they are
            // copied before the handler returns. The new owner is an empty string when the name
            // was given up.
            g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &newOwner);
            MutexLock lock(self->mutex_);
            // The other branch can only be the screen cast name, because the subscriptions let no
            // third name through.
            if (std::string(name) == mutterDisplayConfigName)
                self->owners_.displayConfig = newOwner;
            else
                self->owners_.screenCast = newOwner;
            self->owners_.changes++;
        } else if (std::string(signal) == "MonitorsChanged") {
            self->monitorsChanged.fetch_add(1);
        }
        // Comes after the owners are stored and the lock released, so whoever sees the new
        // generation also finds the new owners.
        self->bump();
    }
    static void freeWeak(gpointer data) { delete static_cast<std::weak_ptr<Watch>*>(data); }

    Mutex mutex_;
    Owners owners_ QVD_GUARDED_BY(mutex_);
    // Bus thread only.
    std::vector<guint> subscriptions_;
};

namespace {

// The stream format takes whole rates: 59.94 becomes 60, and zero or less becomes 1.
uint32_t wholeRate(double hz) {
    return static_cast<uint32_t>(std::max(1.0, std::round(hz)));
}

bool sameScale(double a, double b) { return std::fabs(a - b) < 1e-6; }

}  // namespace

MutterOutputDriver::MutterOutputDriver(std::shared_ptr<SessionBus> bus, std::string busAddress,
                                       MutterDriverTiming timing)
    : bus_(std::move(bus)),
      busAddress_(std::move(busAddress)),
      timing_(timing),
      watch_(std::make_shared<Watch>()) {
    // The Watch has to be owned by a shared_ptr before the bus can call it: weak_from_this() in
    // busConnected() would otherwise give an empty pointer and every signal would be ignored.
    bus_->addClient(watch_);
}

MutterOutputDriver::~MutterOutputDriver() {
    held_.clear();  // each session stopped: its monitor goes
}

// Meant to be called again and again: with the same connection and owner it changes nothing and
// returns the stored instance. When only mutter's names are missing, the connection is kept, so
// the next call has just the names to look up.
std::optional<DesktopInstance> MutterOutputDriver::connect() {
    auto lost = [this]() -> std::optional<DesktopInstance> {
        held_.clear();
        instance_.reset();
        owner_.clear();
        return std::nullopt;
    };
    if (!bus_->isConnected()) {
        connection_.reset();
        return lost();
    }
    if (!connection_ || connection_->closed()) {
        held_.clear();  // mutter ended their sessions with the old connection
        connection_ = BusConnection::current(*bus_, timing_.call);
        if (!connection_)
            return lost();
    }
    Watch::Owners owners = watch_->owners();
    // The copy still carries the stamp from before the two calls, which learned() compares.
    if (!owners.known) {
        owners.displayConfig = connection_->nameOwner(mutterDisplayConfigName, timing_.call);
        owners.screenCast = connection_->nameOwner(mutterScreenCastName, timing_.call);
        watch_->learned(owners);
    }
    // Both are needed: the first to read and configure the layout, the second to create monitors.
    if (owners.displayConfig.empty() || owners.screenCast.empty())
        return lost();
    if (owners.displayConfig != owner_ || !instance_) {
        held_.clear();  // a new mutter has none of the old one's monitors
        owner_ = owners.displayConfig;
        DesktopInstance instance;
        // Unique names are never reused on a bus: the name is the instance.
        instance.address = busAddress_ + " " + owner_;
        // The process id is an extra: when the call fails the instance is still used, with pid
        // left at its default.
        GVariant* reply = connection_->call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", owner_.c_str()), "(u)",
            timing_.call, nullptr);
        if (reply) {
            guint32 pid = 0;
            g_variant_get(reply, "(u)", &pid);
            instance.pid = static_cast<pid_t>(pid);
            g_variant_unref(reply);
        }
        instance_ = instance;
    }
    return instance_;
}

std::optional<MutterDisplayState> MutterOutputDriver::readState() {
    if (!connection_)
        return std::nullopt;
    return MutterDisplayConfig(connection_, timing_.call).currentState();
}

// Reads the state at least once, even with no time to wait. At the deadline it returns the last
// state although done() was not met, so callers must test the state again; nothing means that
// mutter did not answer.
template <typename Done>
std::optional<MutterDisplayState> MutterOutputDriver::waitState(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + timing_.settle;
    while (true) {
        auto state = readState();
        if (!state || done(*state) || std::chrono::steady_clock::now() >= deadline)
            return state;
        std::this_thread::sleep_for(timing_.poll);
    }
}

// count is a total, not a number of further signals: take the counter before the change and add to
// it. Running out of time is not reported.
void MutterOutputDriver::awaitChanges(uint64_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (watch_->monitorsChanged.load() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(timing_.poll);
}

DriverStatus MutterOutputDriver::unanswered() {
    // A call that timed out while mutter still holds its name: busy, not gone.
    if (connection_ && !connection_->closed() && bus_->isConnected()) {
        const Watch::Owners owners = watch_->owners();
        if (owners.known && !owners.displayConfig.empty() && owners.displayConfig == owner_)
            return DriverStatus::refused;
    }
    return DriverStatus::gone;
}

// Each signal restarts the wait. If quiet were 300 ms and the last signal came at 200 ms, this
// would return at about 500 ms; a steady stream of signals is cut off at the settle deadline.
void MutterOutputDriver::quiet() {
    const auto deadline = std::chrono::steady_clock::now() + timing_.settle;
    uint64_t seen = watch_->monitorsChanged.load();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(timing_.poll);
        const uint64_t now = watch_->monitorsChanged.load();
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= timing_.quiet) {
            return;
        }
    }
}

// A healthy connection is shared by the consumers of later monitors; one that has failed is
// replaced here on the next creation.
bool MutterOutputDriver::pipewireReady() {
    if (pipewire_ && pipewire_->healthy())
        return true;
    pipewire_ = PipeWireConnection::connect("", timing_.call, nullptr);
    return pipewire_ != nullptr;
}

// Sessions end on the bus side without touching held_, so their entries are cleared here, at the
// start of a listing.
void MutterOutputDriver::dropEnded() {
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.session->ended())
            it = held_.erase(it);
        else
            ++it;
    }
}

std::optional<std::vector<DesktopOutput>> MutterOutputDriver::listOutputs() {
    dropEnded();
    auto state = readState();
    if (!state)
        return std::nullopt;
    const MutterLayoutFrame frame(*state);
    // Pointers into state, with the primary's monitors first and the others in mutter's order. The
    // search below compares addresses, so a monitor is not listed twice.
    std::vector<const MutterMonitor*> order;
    if (const MutterLogicalMonitor* primary = state->primary()) {
        for (const auto& c : primary->connectors) {
            if (const MutterMonitor* m = state->monitor(c))
                order.push_back(m);
        }
    }
    for (const auto& m : state->monitors) {
        if (std::find(order.begin(), order.end(), &m) == order.end())
            order.push_back(&m);
    }
    std::vector<DesktopOutput> out;
    for (const MutterMonitor* m : order) {
        DesktopOutput o;
        o.name = m->connector;
        for (const auto& mode : m->modes)
            o.modes.push_back({mode.width, mode.height, mode.refreshRate});
        const MutterMode* current = m->currentMode();
        const MutterLogicalMonitor* logical = state->logicalMonitorOf(m->connector);
        if (current)
            o.currentMode = OutputMode{current->width, current->height, current->refreshRate};
        // A monitor that is off, or that no logical monitor shows, is still listed with its modes
        // but without a place or size.
        if (current && logical) {
            if (auto rect = frame.pointRect(*logical)) {
                o.active = true;
                o.x = rect->x;
                o.y = rect->y;
                o.width = rect->width;
                o.height = rect->height;
                o.scale = logical->scale;
            }
        }
        out.push_back(std::move(o));
    }
    return out;
}

// Opens a virtual screen cast, negotiates the wanted size as its consumer, and waits until mutter
// shows a monitor to match. Until the entry moves into held_, any early return destroys the local
// session and with it the monitor.
CreatedOutput MutterOutputDriver::createOutput(const OutputChange& initial) {
    if (!connection_)
        return {DriverStatus::gone, {}};
    if (!initial.mode || initial.mode->pixelWidth <= 0 || initial.mode->pixelHeight <= 0)
        return {DriverStatus::refused, {}};
    const VideoFormat format{static_cast<uint32_t>(initial.mode->pixelWidth),
                             static_cast<uint32_t>(initial.mode->pixelHeight),
                             wholeRate(initial.mode->refreshRate)};
    if (!pipewireReady())
        return {DriverStatus::refused, {}};
    // Taken before the session exists, as the new monitor is recognised by its absence here.
    const auto before = readState();
    if (!before)
        return {unanswered(), {}};

    // Also read before the session is made; read later, the signal being waited for might already
    // be counted and the wait would run to its deadline.
    const uint64_t signalled = watch_->monitorsChanged.load();
    Held held;
    held.format = format;
    held.session = MutterScreenCastSession::recordVirtual(
        bus_, {timing_.call, timing_.streamAdded}, nullptr);
    // A further read tells the two failures apart: if mutter still answers, it turned the session
    // down.
    if (!held.session)
        return {readState() ? DriverStatus::refused : unanswered(), {}};
    // The desktop taking the display away (its "stop sharing") shows in the next listing.
    held.session->onEnded([watch = std::weak_ptr<Watch>(watch_)] {
        // The callback may run after the driver is destroyed, so it holds the Watch weakly and not
        // the driver itself.
        if (auto w = watch.lock())
            w->bump();
    });
    held.consumer = PipeWireVideoConsumer::connect(pipewire_, held.session->node(), format,
                                                   nullptr);
    // The monitor's size comes from this negotiation, so there is nothing to look for in the state
    // before it is complete.
    if (!held.consumer || !held.consumer->waitNegotiated(timing_.negotiation, nullptr))
        return {DriverStatus::refused, {}};

    // The stream does not say which monitor it made: the one new in the state, of its size.
    auto made = [&](const MutterDisplayState& s) -> const MutterMonitor* {
        for (const auto& m : s.monitors) {
            const MutterMode* mode = m.currentMode();
            if (!before->monitor(m.connector) && !held_.count(m.connector) && mode &&
                mode->width == initial.mode->pixelWidth &&
                mode->height == initial.mode->pixelHeight && s.logicalMonitorOf(m.connector))
                return &m;
        }
        return nullptr;
    };
    // Shown, and configured (MonitorsChanged): a layout applied before that would be lost.
    const auto after = waitState([&](const MutterDisplayState& s) {
        return made(s) != nullptr && watch_->monitorsChanged.load() > signalled;
    });
    if (!after)
        return {unanswered(), {}};
    // Tested again because waitState() also returns at its deadline. A monitor that is shown
    // without its signal having been seen is accepted here.
    const MutterMonitor* monitor = made(*after);
    if (!monitor)
        return {DriverStatus::refused, {}};
    // Copied, since monitor points into after, while the name is needed as the key and the result.
    const std::string name = monitor->connector;
    held_[name] = std::move(held);
    watch_->bump();
    return {DriverStatus::ok, name};
}

// Works in two passes. The first settles modes: monitors of ours are resized at once through their
// stream, others only get a mode id noted. The second builds one configuration from the fresh
// state and sends it. A refusal in the second pass leaves the resizes of the first in place.
DriverStatus MutterOutputDriver::applyOutputs(const std::vector<OutputChange>& changes) {
    if (!connection_)
        return DriverStatus::gone;
    auto state = readState();
    if (!state)
        return unanswered();
    // A mode id for each monitor of another's whose mode changes.
    std::map<std::string, std::string> modeIds;
    bool resized = false;
    for (const OutputChange& change : changes) {
        if (!change.mode)
            continue;
        const MutterMonitor* monitor = state->monitor(change.output);
        if (!monitor)
            return DriverStatus::refused;
        const MutterMode* current = monitor->currentMode();
        const bool sameSize = current && current->width == change.mode->pixelWidth &&
                              current->height == change.mode->pixelHeight;
        auto held = held_.find(change.output);
        if (held != held_.end()) {
            // Starts from the format in use, so a change without a refresh rate keeps the present
            // one.
            VideoFormat format = held->second.format;
            format.width = static_cast<uint32_t>(change.mode->pixelWidth);
            format.height = static_cast<uint32_t>(change.mode->pixelHeight);
            if (change.mode->refreshRate > 0)
                format.maxRate = wholeRate(change.mode->refreshRate);
            // A faster monitor serves a slower rate.
            const bool fastEnough = !current || current->refreshRate > format.maxRate - 1.5;
            // The margin absorbs rounded rates: at 60 Hz a request for 60 passes, as 60 > 58.5,
            // and is skipped; a request for 120 does not, as 60 < 118.5.
            if (sameSize && fastEnough)
                continue;
            // Offered, taken, and shown by mutter; nothing when mutter went away.
            // Mutter may show the new mode before it has configured its monitors for it, and
            // a layout applied in between is lost: that is over once the serial has moved on
            // and its MonitorsChanged signals (more than one) have stopped coming.
            auto resizeTo = [&](const VideoFormat& f) -> std::optional<bool> {
                // The counter and the serial are both taken before the offer, so whatever moves
                // them afterwards can be put down to this resize.
                const uint64_t signalled = watch_->monitorsChanged.load();
                const auto before = readState();
                if (!before)
                    return std::nullopt;
                // False means that mutter is there but did not take the format; nothing means that
                // it no longer answers. The caller turns these into different statuses.
                if (!held->second.consumer->offer(f) ||
                    !held->second.consumer->waitNegotiated(timing_.negotiation, nullptr))
                    return readState() ? std::optional<bool>(false) : std::nullopt;
                auto shown = [&](const MutterDisplayState& st) {
                    const MutterMonitor* m = st.monitor(change.output);
                    const MutterMode* mode = m ? m->currentMode() : nullptr;
                    return mode && mode->width == static_cast<int32_t>(f.width) &&
                           mode->height == static_cast<int32_t>(f.height) &&
                           st.serial != before->serial && st.logicalMonitorOf(change.output);
                };
                auto now = waitState([&](const MutterDisplayState& st) {
                    return shown(st) && watch_->monitorsChanged.load() > signalled;
                });
                if (!now)
                    return std::nullopt;
                // The signal is not insisted on once time is up, but the size, the new serial and
                // the place in the layout are.
                if (!shown(*now))
                    return false;
                // Mutter reconfigures a resized monitor in two steps, each with its own
                // MonitorsChanged, and the second one (late when mutter is busy) lays the
                // monitor out its own way: a layout applied before it is lost.
                awaitChanges(signalled + 2, timing_.secondChange);
                quiet();
                return true;
            };
            // Mutter takes a higher rate only with a new size: a rate alone goes by a size
            // two pixels taller and back.
            VideoFormat detour = format;
            // From 1920x1080 at 60 to 120 Hz this offers 1920x1082 at 120, then 1920x1080 at 120.
            // When the size changes anyway, done starts out true and one offer is enough.
            detour.height += 2;
            std::optional<bool> done = sameSize ? resizeTo(detour) : true;
            if (done && *done)
                done = resizeTo(format);
            if (!done)
                return unanswered();
            if (!*done)
                return DriverStatus::refused;
            held->second.format = format;
            resized = true;
            continue;
        }
        // sameSize implies that current is set, so it can be read here. A rate of zero or less
        // means that any rate will do.
        if (sameSize && (change.mode->refreshRate <= 0 ||
                         std::fabs(current->refreshRate - change.mode->refreshRate) < 0.5))
            continue;
        const MutterMode* chosen = nullptr;
        // The first match in mutter's order wins. Half a hertz of tolerance lets a request for 60
        // find a mode of 59.94.
        for (const auto& mode : monitor->modes) {
            if (mode.width == change.mode->pixelWidth && mode.height == change.mode->pixelHeight &&
                (change.mode->refreshRate <= 0 ||
                 std::fabs(mode.refreshRate - change.mode->refreshRate) < 0.5)) {
                chosen = &mode;
                break;
            }
        }
        if (!chosen)
            return DriverStatus::refused;
        // Only noted for now; it goes out with the layout, so mode and position change in one
        // step.
        modeIds[change.output] = chosen->id;
    }
    if (resized) {
        // A new size brings scale 1 and a place of mutter's choosing: both set below.
        state = readState();
        if (!state)
            return unanswered();
    }

    MutterMonitorsConfig config = MutterMonitorsConfig::fromState(*state);
    // frame and primary refer into state, so state must not be assigned again below; the later
    // reads use variables of their own. For the same reason both are made after the read that
    // follows a resize.
    const MutterLayoutFrame frame(*state);
    const MutterLogicalMonitor* primary = state->primary();
    // The kit's positions are in the layout it last read, which a resize may have moved
    // since: only where they lie from the primary monitor counts.
    int64_t dx = 0, dy = 0;
    // If the caller puts the primary at 0,0 and the state has it at 1920,0, dx is 1920 and a
    // monitor wanted at x 2560 is placed from 4480. Without a full position for the primary, both
    // stay 0.
    for (const OutputChange& change : changes) {
        const MutterLogicalMonitor* logical = state->logicalMonitorOf(change.output);
        if (logical && logical == primary && change.x && change.y) {
            if (auto rect = frame.pointRect(*primary)) {
                dx = rect->x - *change.x;
                dy = rect->y - *change.y;
            }
        }
    }
    for (const OutputChange& change : changes) {
        MutterLogicalMonitorConfig* logical = config.logicalMonitorOf(change.output);
        const MutterMonitor* monitor = state->monitor(change.output);
        const MutterLogicalMonitor* current = state->logicalMonitorOf(change.output);
        if (!logical || !monitor || !current)
            return DriverStatus::refused;
        const MutterMode* mode = monitor->currentMode();
        // The mode the monitor will have, not the one it has now: the supported scales and the
        // size used below depend on it.
        if (auto id = modeIds.find(change.output); id != modeIds.end()) {
            for (auto& assigned : logical->monitors) {
                if (assigned.connector == change.output)
                    assigned.modeId = id->second;
            }
            for (const auto& m : monitor->modes) {
                if (m.id == id->second)
                    mode = &m;
            }
        }
        if (!mode)
            return DriverStatus::refused;
        if (change.scale) {
            const double scale = static_cast<double>(*change.scale);
            const auto& offered = mode->supportedScales;
            // Checked here because the scales on offer differ from mode to mode. The small
            // tolerance covers floating-point differences in the same scale.
            if (std::none_of(offered.begin(), offered.end(),
                             [&](double s) { return sameScale(s, scale); }))
                return DriverStatus::refused;
            logical->scale = scale;
        }
        // The primary is the fixed point of the layout: its wanted position has already gone into
        // dx and dy. Without a primary, no monitor is held back here.
        if ((change.x || change.y) && current != primary) {
            const auto rect = frame.pointRect(*current);
            // With only one coordinate given, the other stays where the monitor is now.
            const int64_t x = change.x ? *change.x + dx : (rect ? rect->x : 0);
            const int64_t y = change.y ? *change.y + dy : (rect ? rect->y : 0);
            int64_t w = mode->width, h = mode->height;
            // Odd transforms are quarter turns, plain or flipped, so a 1920x1080 mode takes up
            // 1080x1920 in the layout.
            if (logical->transform % 2 == 1)
                std::swap(w, h);
            // Needs the new scale, so it must come after the scale has been set above.
            const auto [lx, ly] = frame.layoutPosition(x, y, w, h, logical->scale, false);
            logical->x = lx;
            logical->y = ly;
        }
    }
    // Must wait until every position is set, as it shifts them all by the smallest x and y.
    MutterLayoutFrame::normalize(config);
    const MutterDisplayConfig displayConfig(connection_, timing_.call);
    // Refused for a serial that moved on meanwhile (mutter configuring a new size its own
    // way): the same layout against the new one.
    uint32_t serial = state->serial;
    for (int attempt = 0; !displayConfig.apply(config, serial, MutterConfigMethod::temporary);
         ++attempt) {
        const auto now = readState();
        if (!now)
            return unanswered();
        // With the serial unchanged, the refusal is about the layout itself and trying again would
        // not help. Otherwise up to three attempts are made.
        if (now->serial == serial || attempt == 2)
            return DriverStatus::refused;
        quiet();
        serial = now->serial;
        // Waiting may have let the serial move once more, so the latest one is used when it can be
        // read.
        if (const auto settled = readState())
            serial = settled->serial;
    }
    // After a new size mutter may still configure the monitor its own way once more, losing
    // ours: looked at once mutter is quiet, and applied again when it is not what we asked.
    for (int again = 0; resized && again < 3; ++again) {
        quiet();
        const auto now = readState();
        if (!now)
            return unanswered();
        bool held = true;
        for (const auto& wanted : config.logicalMonitors) {
            // front() is valid because fromState() drops logical monitors without any monitor.
            // Position and scale are what mutter's own layout would have replaced.
            const MutterLogicalMonitor* shown =
                now->logicalMonitorOf(wanted.monitors.front().connector);
            held = held && shown && shown->x == wanted.x && shown->y == wanted.y &&
                   sameScale(shown->scale, wanted.scale);
        }
        if (held)
            break;
        // Sent with the serial just read, as the earlier one no longer matches after mutter's
        // change.
        if (!displayConfig.apply(config, now->serial, MutterConfigMethod::temporary))
            return readState() ? DriverStatus::refused : unanswered();
    }
    return DriverStatus::ok;
}

// A monitor of ours goes by ending its session, even when the connection is already lost. For
// another's monitor nothing is asked of mutter: the call reports ok only if it is gone, or goes
// while waiting, and refused otherwise.
DriverStatus MutterOutputDriver::removeOutput(const std::string& name) {
    auto held = held_.find(name);
    if (held != held_.end()) {
        held->second.session->stop();
        held_.erase(held);
        watch_->bump();
    }
    if (!connection_)
        return DriverStatus::gone;
    // Mutter removes the monitor some time after the session stops, so the state is read until the
    // name has disappeared.
    const auto state =
        waitState([&](const MutterDisplayState& s) { return s.monitor(name) == nullptr; });
    if (!state)
        return unanswered();
    return state->monitor(name) ? DriverStatus::refused : DriverStatus::ok;
}

DriverStatus MutterOutputDriver::parkOutput(const std::string&, const DesktopOutput*) {
    // Every monitor of ours goes with its session; there is nothing to park.
    return DriverStatus::unsupported;
}

std::optional<uint64_t> MutterOutputDriver::generation() { return watch_->generation.load(); }

DisplayCapture MutterOutputDriver::captureOf(const std::string& name) {
    return DisplayCapture{{{"backend", std::string("gnome")}, {"output", name}}};
}

// Only monitors made by createOutput() have a stream here; for others there is no node to give.
std::optional<uint32_t> MutterOutputDriver::streamNode(const std::string& name) const {
    auto it = held_.find(name);
    if (it == held_.end())
        return std::nullopt;
    return it->second.session->node();
}

}  // namespace platform
