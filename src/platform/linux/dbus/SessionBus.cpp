/*
 * Keeps one connection to a D-Bus message bus on a thread with its own GLib main context, and
 * tries again after a delay when connecting fails or the connection closes. Other threads hand
 * work over through a queue guarded by the mutex; the bus thread drains it in order. Connection,
 * timer and client list are touched on that thread, so they need no lock. Clients hear of the
 * connection when it comes and before it is let go. Stopping queues a last piece of work that
 * tears all this down and ends the loop.
 */
#include "platform/linux/dbus/SessionBus.h"

#include "platform/LibrarySanitizerSettings.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace platform {
namespace {

// Held by shared_ptr from both the waiter and the posted closure, so work finishing after a
// timeout still has a valid place to report to.
struct WaitState {
    Mutex mutex;
    CondVar changed;
    bool done QVD_GUARDED_BY(mutex) = false;
};

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
}

}  // namespace

std::optional<std::string> SessionBus::sessionAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return std::nullopt;
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::nullopt;
    // Characters such as commas have a meaning in D-Bus addresses and must be escaped. A plain
    // path stays readable: /run/user/1000/bus gives unix:path=/run/user/1000/bus.
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

std::shared_ptr<SessionBus> SessionBus::start(std::string address, double retrySeconds) {
    std::shared_ptr<SessionBus> bus(new SessionBus(std::move(address), retrySeconds));
    // The thread starts once the constructor has made the context and loop it uses. It gets a raw
    // pointer, because a shared one would keep the object alive and its destructor, which stops
    // the thread, would not run.
    bus->thread_ = std::thread([raw = bus.get()] { raw->threadMain(); });
    return bus;
}

SessionBus::SessionBus(std::string address, double retrySeconds)
    : address_(std::move(address)), retrySeconds_(retrySeconds) {
    keepLibrarySanitizerSettings();
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
}

SessionBus::~SessionBus() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void SessionBus::stop() {
    {
        MutexLock lock(mutex_);
        if (stopped_)
            return;
        // Setting the flag, clearing the queue and adding the teardown happen under one lock, so
        // the teardown is the last work to run: post() refuses whatever comes later. Work dropped
        // here does not run, and a runAndWait() waiting for it returns false at its deadline.
        stopped_ = true;
        posted_.clear();
        posted_.push_back([this] {
            if (connecting_)
                g_cancellable_cancel(connecting_);
            if (retrySource_) {
                // The timer lives in context_, so it is looked up there; g_source_remove would
                // search the default context.
                GSource* source = g_main_context_find_source_by_id(context_, retrySource_);
                if (source)
                    g_source_destroy(source);
                retrySource_ = 0;
            }
            if (connection_)
                connectionLost();
            clients_.clear();
            g_main_loop_quit(loop_);
        });
    }
    g_main_context_invoke(context_, &SessionBus::drainTrampoline, this);
    // A thread cannot join itself, so a stop made on the bus thread returns without waiting.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
        thread_.join();
}

// Returns false once stopped, and the work is then dropped. Called on the bus thread while its
// loop runs, the work is done before this returns, since g_main_context_invoke calls straight
// through for the context's owner.
bool SessionBus::post(std::function<void()> work) {
    {
        MutexLock lock(mutex_);
        if (stopped_)
            return false;
        posted_.push_back(std::move(work));
    }
    // The closure itself travels through our own queue, so only `this` (set before the
    // thread started) crosses GLib's hand-over.
    g_main_context_invoke(context_, &SessionBus::drainTrampoline, this);
    return true;
}

// False means stopped or timed out. After a timeout the work may still run later, so it must own
// whatever it captures.
bool SessionBus::runAndWait(std::function<void()> work, double timeoutSeconds) {
    if (isBusThread()) {
        work();
        return true;
    }
    auto state = std::make_shared<WaitState>();
    const bool posted = post([state, work = std::move(work)] {
        work();
        MutexLock lock(state->mutex);
        state->done = true;
        state->changed.notifyAll();
    });
    if (!posted)
        return false;
    const auto deadline = deadlineAfter(timeoutSeconds);
    MutexLock lock(state->mutex);
    // Wake-ups may be spurious, hence the loop. The flag is read once more after a timeout, so
    // work that finished right at the deadline counts as done.
    while (!state->done) {
        if (!state->changed.waitUntil(state->mutex, deadline))
            break;
    }
    return state->done;
}

gboolean SessionBus::drainTrampoline(gpointer self) {
    static_cast<SessionBus*>(self)->drainPosted();
    return G_SOURCE_REMOVE;
}

void SessionBus::drainPosted() {
    for (;;) {
        std::function<void()> work;
        {
            // The lock is released before the work runs, so the work may itself call post(). One
            // drain may empty the queue for several posts; their later calls find nothing and
            // return.
            MutexLock lock(mutex_);
            if (posted_.empty())
                return;
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        work();
    }
}

void SessionBus::threadMain() {
    threadId_.store(std::this_thread::get_id());
    // Must come before connectNow(): GLib delivers asynchronous results and signals to the context
    // that is the thread's default when the operation starts.
    g_main_context_push_thread_default(context_);
    connectNow();
    g_main_loop_run(loop_);
    // Let cancelled operations deliver their callbacks, so nothing waits on a dead thread.
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    {
        MutexLock lock(mutex_);
        // Also wakes waitForFirstAttempt() when the thread ends without a connection result.
        attempted_ = true;
        attemptedChanged_.notifyAll();
    }
}

void SessionBus::addClient(std::weak_ptr<SessionBusClient> client) {
    post([this, client = std::move(client)] {
        clients_.push_back(client);
        // A client added while connected is told at once; one added earlier is told by
        // connectionReady().
        if (connection_) {
            if (auto live = client.lock())
                live->busConnected(connection_);
        }
    });
}

// The strong references keep clients alive while they are being called, and walking a separate
// list lets a callback change clients_. Expired entries are dropped on the way.
std::vector<std::shared_ptr<SessionBusClient>> SessionBus::liveClients() {
    std::vector<std::shared_ptr<SessionBusClient>> live;
    std::vector<std::weak_ptr<SessionBusClient>> kept;
    for (auto& weak : clients_) {
        if (auto client = weak.lock()) {
            live.push_back(client);
            kept.push_back(weak);
        }
    }
    clients_ = std::move(kept);
    return live;
}

void SessionBus::connectNow() {
    // The timer that led here removes itself on return, so its id must not be kept:
    // scheduleRetry() would take it for a pending retry.
    retrySource_ = 0;
    if (connection_ || connecting_)
        return;
    connecting_ = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, connecting_, &SessionBus::connectedTrampoline, this);
}

void SessionBus::connectedTrampoline(GObject*, GAsyncResult* result, gpointer raw) {
    auto* self = static_cast<SessionBus*>(raw);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error)
        g_error_free(error);
    // Cleared before a retry is arranged, because connectNow() does nothing while an attempt is
    // marked as running.
    if (self->connecting_) {
        g_object_unref(self->connecting_);
        self->connecting_ = nullptr;
    }
    if (connection) {
        self->connectionReady(connection);
    } else if (!cancelled) {
        self->scheduleRetry();
    }
    {
        // Set after connectionReady(), so a waiter woken by a successful attempt finds connected_
        // already true.
        MutexLock lock(self->mutex_);
        self->attempted_ = true;
        self->attemptedChanged_.notifyAll();
    }
}

// Takes over the reference that the finish call returned; connectionLost() gives it back.
void SessionBus::connectionReady(GDBusConnection* connection) {
    connection_ = connection;
    // The default would end the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    closedHandler_ = g_signal_connect(connection_, "closed",
                                      G_CALLBACK(&SessionBus::closedTrampoline), this);
    connected_.store(true);
    for (auto& client : liveClients())
        client->busConnected(connection_);
}

void SessionBus::closedTrampoline(GDBusConnection*, gboolean, GError*, gpointer raw) {
    auto* self = static_cast<SessionBus*>(raw);
    self->connectionLost();
    bool stopped;
    {
        MutexLock lock(self->mutex_);
        stopped = self->stopped_;
    }
    if (!stopped)
        self->scheduleRetry();
}

// Clients are told while connection_ is still set, so they can let go of what they hold on it. The
// handler is disconnected before the close, so closing here does not come back through
// closedTrampoline(). A second call finds no connection and does nothing.
void SessionBus::connectionLost() {
    if (!connection_)
        return;
    GDBusConnection* connection = connection_;
    connected_.store(false);
    for (auto& client : liveClients())
        client->busDisconnected();
    g_signal_handler_disconnect(connection, closedHandler_);
    closedHandler_ = 0;
    connection_ = nullptr;
    if (!g_dbus_connection_is_closed(connection))
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
}

void SessionBus::scheduleRetry() {
    if (retrySource_)
        return;
    // GLib wants whole milliseconds: 2.5 s becomes 2500. Attaching takes a reference of its own,
    // so ours is dropped below.
    GSource* source = g_timeout_source_new(static_cast<guint>(retrySeconds_ * 1000));
    g_source_set_callback(source, &SessionBus::retryTrampoline, this, nullptr);
    retrySource_ = g_source_attach(source, context_);
    g_source_unref(source);
}

gboolean SessionBus::retryTrampoline(gpointer raw) {
    static_cast<SessionBus*>(raw)->connectNow();
    return G_SOURCE_REMOVE;
}

// Returns the connection's state at the end of the wait, whether an attempt finished or time ran
// out.
bool SessionBus::waitForFirstAttempt(double timeoutSeconds) {
    const auto deadline = deadlineAfter(timeoutSeconds);
    MutexLock lock(mutex_);
    while (!attempted_) {
        if (!attemptedChanged_.waitUntil(mutex_, deadline))
            break;
    }
    return connected_.load();
}

bool SessionBus::nameHasOwner(const std::string& name, double timeoutSeconds) {
    // The slot outlives a wait that timed out.
    auto slot = std::make_shared<std::atomic<GDBusConnection*>>(nullptr);
    // The connection is fetched on the bus thread with a reference of its own, so it outlives a
    // connectionLost() during the call below. The timeout applies to this wait and to the call
    // separately: with 1 s the two may take about 2 s together.
    if (!runAndWait(
            [this, slot] {
                if (connection_)
                    slot->store(G_DBUS_CONNECTION(g_object_ref(connection_)));
            },
            timeoutSeconds))
        return false;
    GDBusConnection* connection = slot->load();
    if (!connection)
        return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeoutSeconds * 1000), nullptr, &error);
    g_object_unref(connection);
    // False therefore covers a failed call as well as a name without an owner.
    if (!reply) {
        g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace platform
