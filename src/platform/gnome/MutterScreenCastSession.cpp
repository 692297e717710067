/*
 * Runs the D-Bus handshake for one screen-cast session and watches for its end. record() works in
 * the caller's thread: it creates the session, subscribes, records the stream, starts it and waits
 * a bounded time for the node. Signals arrive on the bus thread, which notes the node or the end
 * in Shared and wakes the waiter. Callbacks reach Shared through a key in SharedTable, so a late
 * signal for a destroyed session finds nothing. stop() silences the handler first, then calls Stop
 * and posts the removal of the subscriptions to the bus thread.
 */
#include "platform/gnome/MutterScreenCastSession.h"

#include <map>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

namespace platform {

namespace {

constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";

}  // namespace

// The sessions signal callbacks may reach, by key. A callback's data is only the key: GDBus
// frees a subscription's data later, from the bus thread's loop, which a bus that is closing
// never runs again, so nothing that data held could be relied on to be freed.
class MutterScreenCastSession::SharedTable {
  public:
    // Keys count up from 1 and a removed one is not handed out again: with key 1 added and
    // removed, the next add returns 2. So 0 can mean "no key", and a stale key can't reach a later
    // session. The entry is weak, so the table keeps no state alive.
    static uintptr_t add(const std::shared_ptr<Shared>& shared) {
        SharedTable& t = table();
        MutexLock lock(t.mutex_);
        const uintptr_t key = ++t.last_;
        t.entries_[key] = shared;
        return key;
    }
    static void remove(uintptr_t key) {
        SharedTable& t = table();
        MutexLock lock(t.mutex_);
        t.entries_.erase(key);
    }
    // The strong reference returned keeps Shared alive for the length of a callback, even if the
    // session is destroyed on another thread meanwhile.
    static std::shared_ptr<Shared> find(gpointer data) {
        SharedTable& t = table();
        MutexLock lock(t.mutex_);
        auto it = t.entries_.find(reinterpret_cast<uintptr_t>(data));
        return it == t.entries_.end() ? nullptr : it->second.lock();
    }

  private:
    static SharedTable& table() {
        static SharedTable t;
        return t;
    }
    Mutex mutex_;
    uintptr_t last_ QVD_GUARDED_BY(mutex_) = 0;
    std::map<uintptr_t, std::weak_ptr<Shared>> entries_ QVD_GUARDED_BY(mutex_);
};

// Kept apart from the session object because running callbacks and posted work hold it by
// shared_ptr and can outlive the session.
struct MutterScreenCastSession::Shared {
    Mutex mutex;
    CondVar changed;
    std::optional<uint32_t> node QVD_GUARDED_BY(mutex);
    bool ended QVD_GUARDED_BY(mutex) = false;
    bool stopped QVD_GUARDED_BY(mutex) = false;
    std::function<void()> handler QVD_GUARDED_BY(mutex);
    // Bus thread only.
    std::vector<guint> subscriptions;
    gulong closedHandler = 0;
    // Its key in SharedTable; set once, before any subscription.
    uintptr_t key = 0;

    ~Shared() {
        if (key)
            SharedTable::remove(key);
    }
    gpointer data() const { return reinterpret_cast<gpointer>(key); }

    // Bus thread: the session is over; the handler is told once, unless we stopped it.
    void end() {
        // Moved out under the mutex but called after its release, so a handler may call ended(),
        // which takes the same mutex.
        std::function<void()> tell;
        {
            MutexLock lock(mutex);
            // Closed, the owner leaving and a closed connection can all come for one session; only
            // the first gets past here.
            if (ended)
                return;
            ended = true;
            if (!stopped)
                tell = std::move(handler);
            // Lets record() fail at once when the session closes early, instead of waiting for the
            // deadline.
            changed.notifyAll();
        }
        if (tell)
            tell();
    }

    // Serves all the signal subscriptions, told apart by member name. Payload types are checked
    // first, since g_variant_get needs a format that matches the value.
    static void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* signal, GVariant* parameters, gpointer data) {
        auto self = SharedTable::find(data);
        if (!self)
            return;
        const std::string name = signal;
        if (name == "PipeWireStreamAdded") {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)")))
                return;
            guint32 node = 0;
            g_variant_get(parameters, "(u)", &node);
            MutexLock lock(self->mutex);
            self->node = node;
            self->changed.notifyAll();
        } else if (name == "Closed") {
            self->end();
        } else if (name == "NameOwnerChanged") {
            // Starts empty, so a payload of another type also counts as the owner leaving. When a
            // unique name such as :1.42 leaves the bus, the third string is empty, and that ends
            // the session. The string is borrowed from parameters and not freed.
            const char* newOwner = "";
            if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
                g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
            if (!*newOwner)
                self->end();
        }
    }

    static void connectionClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
        if (auto self = SharedTable::find(data))
            self->end();
    }
};

MutterScreenCastSession::MutterScreenCastSession(std::shared_ptr<SessionBus> bus,
                                                 std::shared_ptr<BusConnection> connection,
                                                 Timing timing)
    : bus_(std::move(bus)),
      connection_(std::move(connection)),
      timing_(timing),
      shared_(std::make_shared<Shared>()) {
    // The table needs an existing shared_ptr, so this can't be done inside Shared's constructor.
    // It must come before any use of data(): find() gives null for key 0.
    shared_->key = SharedTable::add(shared_);
}

std::unique_ptr<MutterScreenCastSession> MutterScreenCastSession::recordVirtual(
    std::shared_ptr<SessionBus> bus, const Timing& timing, std::string* error) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "cursor-mode",
                          g_variant_new_uint32(mutterCursorEmbedded));
    g_variant_builder_add(&options, "{sv}", "is-platform", g_variant_new_boolean(TRUE));
    return record(std::move(bus), "RecordVirtual",
                  g_variant_new("(@a{sv})", g_variant_builder_end(&options)), timing, error);
}

std::unique_ptr<MutterScreenCastSession> MutterScreenCastSession::recordMonitor(
    std::shared_ptr<SessionBus> bus, const std::string& connector, const Timing& timing,
    std::string* error) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "cursor-mode",
                          g_variant_new_uint32(mutterCursorEmbedded));
    // Unlike recordVirtual(), the connector precedes the options and is-platform is not sent. The
    // @ puts the finished dictionary in as it is.
    return record(std::move(bus), "RecordMonitor",
                  g_variant_new("(s@a{sv})", connector.c_str(), g_variant_builder_end(&options)),
                  timing, error);
}

std::unique_ptr<MutterScreenCastSession> MutterScreenCastSession::record(
    std::shared_ptr<SessionBus> bus, const char* method, GVariant* parameters,
    const Timing& timing, std::string* error) {
    // The arguments arrive floating. Owning them here lets done() and fail() release them on each
    // way out, including those before the method is called.
    g_variant_ref_sink(parameters);
    auto done = [parameters](std::unique_ptr<MutterScreenCastSession> out) {
        g_variant_unref(parameters);
        return out;
    };
    // Once session exists, returning through here also destroys it, and its destructor sends Stop
    // if the session has not ended, so a half-made session is not simply abandoned.
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return done(nullptr);
    };
    if (!bus)
        return fail("no session bus");
    auto connection = BusConnection::current(*bus, timing.call);
    if (!connection)
        return fail("not connected to the session bus");
    // Calls and signal matches below use this unique name, not the well-known one, so a mutter
    // that restarts midway is not taken for the one holding the session.
    const std::string owner = connection->nameOwner(mutterScreenCastName, timing.call);
    if (owner.empty())
        return fail(std::string(mutterScreenCastName) + " has no owner");

    std::string why;
    GVariant* reply = connection->call(owner.c_str(), mutterScreenCastPath, mutterScreenCastName,
                                       "CreateSession",
                                       g_variant_new("(@a{sv})", g_variant_new_array(
                                                                     G_VARIANT_TYPE("{sv}"),
                                                                     nullptr, 0)),
                                       "(o)", timing.call, &why);
    if (!reply)
        return fail("CreateSession: " + why);
    const char* sessionPath = nullptr;
    g_variant_get(reply, "(&o)", &sessionPath);
    std::unique_ptr<MutterScreenCastSession> session(
        new MutterScreenCastSession(bus, connection, timing));
    session->sessionPath_ = sessionPath;
    session->owner_ = owner;
    g_variant_unref(reply);

    // Subscribed before the stream is recorded and started, so no signal is missed.
    auto subscribe = [&](const char* sender, const char* interface, const char* member,
                         const char* path, const char* arg0) {
        std::weak_ptr<Shared> weak = session->shared_;
        const gpointer data = session->shared_->data();
        const std::string senderName = sender, interfaceName = interface, memberName = member,
                          pathName = path ? path : "", arg0Name = arg0 ? arg0 : "";
        GDBusConnection* c = connection->get();
        // The closure has its own copies of the strings and holds the state weakly, so it relies
        // on no local of record(). The timeout is in seconds: 2000 ms becomes 2.0.
        bus->runAndWait(
            [=] {
                auto shared = weak.lock();
                if (!shared)
                    return;
                shared->subscriptions.push_back(g_dbus_connection_signal_subscribe(
                    c, senderName.c_str(), interfaceName.c_str(), memberName.c_str(),
                    pathName.empty() ? nullptr : pathName.c_str(),
                    arg0Name.empty() ? nullptr : arg0Name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
                    &Shared::signalled, data, nullptr));
            },
            std::chrono::duration<double>(timing.call).count());
    };
    subscribe(owner.c_str(), kSessionInterface, "Closed", session->sessionPath_.c_str(), nullptr);
    subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
              "/org/freedesktop/DBus", owner.c_str());
    {
        std::weak_ptr<Shared> weak = session->shared_;
        const gpointer data = session->shared_->data();
        GDBusConnection* c = connection->get();
        bus->runAndWait(
            [=] {
                if (auto shared = weak.lock()) {
                    shared->closedHandler = g_signal_connect_data(
                        c, "closed", G_CALLBACK(&Shared::connectionClosed), data, nullptr,
                        GConnectFlags{});
                }
            },
            std::chrono::duration<double>(timing.call).count());
    }

    reply = connection->call(owner.c_str(), session->sessionPath_.c_str(), kSessionInterface,
                             method, g_variant_ref(parameters), "(o)", timing.call, &why);
    if (!reply)
        return fail(std::string(method) + ": " + why);
    const char* streamPath = nullptr;
    g_variant_get(reply, "(&o)", &streamPath);
    const std::string stream = streamPath;
    g_variant_unref(reply);
    // The stream's path is known only from the reply above, and the signal follows Start, so this
    // has to stand between the two calls.
    subscribe(owner.c_str(), kStreamInterface, "PipeWireStreamAdded", stream.c_str(), nullptr);

    reply = connection->call(owner.c_str(), session->sessionPath_.c_str(), kSessionInterface,
                             "Start", nullptr, nullptr, timing.call, &why);
    if (!reply)
        return fail("Start: " + why);
    g_variant_unref(reply);

    // Counted from Start's reply, so the time the earlier calls took is not taken off it.
    const auto deadline = std::chrono::steady_clock::now() + timing.streamAdded;
    Shared& shared = *session->shared_;
    // Declared after session so that it is released first: on failure the session's destructor
    // runs stop(), which locks this same mutex.
    MutexLock lock(shared.mutex);
    while (!shared.node && !shared.ended) {
        if (!shared.changed.waitUntil(shared.mutex, deadline))
            break;
    }
    // The node decides, not how the wait finished: one that came right at the deadline still
    // counts. If the session has ended as well, it is still returned, and ended() tells the
    // caller.
    if (!shared.node)
        return fail(shared.ended ? "session closed before its stream was added"
                                 : "no PipeWireStreamAdded in time");
    session->node_ = *shared.node;
    return done(std::move(session));
}

MutterScreenCastSession::~MutterScreenCastSession() {
    stop();
}

bool MutterScreenCastSession::ended() const {
    MutexLock lock(shared_->mutex);
    return shared_->ended || connection_->closed();
}

// Only stores the handler. An end that came earlier is not reported again, so ended() has to be
// checked after setting it.
void MutterScreenCastSession::onEnded(std::function<void()> handler) {
    MutexLock lock(shared_->mutex);
    shared_->handler = std::move(handler);
}

void MutterScreenCastSession::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    bool ended = false;
    {
        MutexLock lock(shared_->mutex);
        // Set before the call below, because Closed may arrive while Stop is being answered, and
        // end() must then find no handler to tell.
        shared_->stopped = true;
        shared_->handler = nullptr;
        ended = shared_->ended;
    }
    if (!ended && !connection_->closed()) {
        GVariant* reply = connection_->call(owner_.c_str(), sessionPath_.c_str(),
                                            kSessionInterface, "Stop", nullptr, nullptr,
                                            timing_.call, nullptr);
        if (reply)
            g_variant_unref(reply);
    }
    unsubscribe();
}

void MutterScreenCastSession::unsubscribe() {
    // The posted work takes copies rather than this, since the destructor comes through here and
    // the session may be gone when it runs. Shared must last until then because it holds the ids.
    std::shared_ptr<Shared> shared = shared_;
    GDBusConnection* c = connection_->get();
    auto keep = connection_;
    // On the bus thread, where the callbacks run; the connection reference keeps c alive.
    bus_->post([shared, c, keep] {
        for (guint id : shared->subscriptions)
            g_dbus_connection_signal_unsubscribe(c, id);
        shared->subscriptions.clear();
        if (shared->closedHandler)
            g_signal_handler_disconnect(c, shared->closedHandler);
        shared->closedHandler = 0;
    });
}

}  // namespace platform
