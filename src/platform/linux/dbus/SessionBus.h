#pragma once

// The user's session bus, served by a thread of its own that runs a private GMainContext.
// Every GDBus object, signal subscription and reply callback of this library lives on that
// thread; work for the main thread is posted to the main queue, and work for the bus thread
// comes through post(). The connection is our own (not GIO's shared singleton), so the bus
// going away never ends the process: the thread reconnects every retry interval and tells
// its clients when a connection comes and goes.

#include <gio/gio.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

namespace platform {

// Told on the bus thread.
class SessionBusClient {
  public:
    virtual ~SessionBusClient() = default;
    virtual void busConnected(GDBusConnection* connection) = 0;
    virtual void busDisconnected() = 0;
};

class SessionBus : public std::enable_shared_from_this<SessionBus> {
  public:
    // The address of the session bus: DBUS_SESSION_BUS_ADDRESS, else the socket
    // $XDG_RUNTIME_DIR/bus when it exists; nothing otherwise (no autolaunch).
    static std::optional<std::string> sessionAddress();

    // Starts the bus thread and its first connection attempt.
    static std::shared_ptr<SessionBus> start(std::string address, double retrySeconds = 1.0);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Closes the connection and ends the thread; pending posted work is dropped. Idempotent.
    void stop();

    // Runs `work` on the bus thread; false (and dropped) once the bus has stopped.
    bool post(std::function<void()> work);
    // Runs `work` on the bus thread and waits at most `timeoutSeconds`; false when it did not
    // run in time (or the bus has stopped).
    bool runAndWait(std::function<void()> work, double timeoutSeconds);

    // Clients are held weakly and told on the bus thread; one added while connected is told
    // busConnected at once.
    void addClient(std::weak_ptr<SessionBusClient> client);

    // True while a connection is up (any thread).
    bool isConnected() const { return connected_.load(); }
    // Waits until the first connection attempt has ended; answers isConnected().
    bool waitForFirstAttempt(double timeoutSeconds);
    // Whether `name` has an owner on the bus right now; false when not connected or no
    // answer came within `timeoutSeconds`. Not on the bus thread.
    bool nameHasOwner(const std::string& name, double timeoutSeconds);

    // Bus thread only: the live connection, or nullptr.
    GDBusConnection* connection() const { return connection_; }
    GMainContext* context() const { return context_; }
    bool isBusThread() const { return std::this_thread::get_id() == threadId_.load(); }

  private:
    SessionBus(std::string address, double retrySeconds);
    void threadMain();
    void drainPosted();
    void connectNow();
    void connectionReady(GDBusConnection* connection);
    void connectionLost();
    void scheduleRetry();
    std::vector<std::shared_ptr<SessionBusClient>> liveClients();

    static gboolean drainTrampoline(gpointer self);
    static gboolean retryTrampoline(gpointer self);
    static void closedTrampoline(GDBusConnection*, gboolean, GError*, gpointer self);
    static void connectedTrampoline(GObject*, GAsyncResult* result, gpointer box);

    const std::string address_;
    const double retrySeconds_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<bool> connected_{false};

    Mutex mutex_;
    std::deque<std::function<void()>> posted_ QVD_GUARDED_BY(mutex_);
    bool stopped_ QVD_GUARDED_BY(mutex_) = false;
    bool attempted_ QVD_GUARDED_BY(mutex_) = false;
    CondVar attemptedChanged_;

    // Bus thread only.
    GDBusConnection* connection_ = nullptr;
    gulong closedHandler_ = 0;
    GCancellable* connecting_ = nullptr;
    guint retrySource_ = 0;
    std::vector<std::weak_ptr<SessionBusClient>> clients_;
};

}  // namespace platform
