/*
 * Opens a PipeWire core on a thread loop of its own and makes one sync round trip before handing
 * it out. connect() waits in the caller's thread, while onCoreDone and onCoreError run on the
 * loop's thread, set the flags and signal the waiter. The destructor undoes as much as connect()
 * managed to make, so a failed step there only has to return.
 */
#include "platform/gnome/PipeWireConnection.h"

#include <pipewire/pipewire.h>

#include <ctime>
#include <mutex>

namespace platform {

struct PipeWireConnection::Hook {
    spa_hook core{};
};

namespace {

void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

PipeWireConnection::Lock::Lock(PipeWireConnection& connection) : loop_(connection.loop_) {
    pw_thread_loop_lock(loop_);
}

PipeWireConnection::Lock::~Lock() { pw_thread_loop_unlock(loop_); }

// Signals on every error, fatal or not, so whoever waits on the loop must check its condition
// again after waking.
void PipeWireConnection::onCoreError(void* data, uint32_t id, int, int res, const char*) {
    auto* self = static_cast<PipeWireConnection*>(data);
    // Only the core's own errors end the connection; a stream's errors reach the stream.
    if (id == PW_ID_CORE && res == -EPIPE)
        self->healthy_ = false;
    pw_thread_loop_signal(self->loop_, false);
}

void PipeWireConnection::onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<PipeWireConnection*>(data);
    if (id == PW_ID_CORE && seq == self->syncSeq_) {
        self->synced_ = true;
        pw_thread_loop_signal(self->loop_, false);
    }
}

std::unique_ptr<PipeWireConnection> PipeWireConnection::connect(const std::string& remote,
                                                                std::chrono::milliseconds timeout,
                                                                std::string* error) {
    initOnce();
    auto fail = [error](const char* why) {
        if (error)
            *error = why;
        return nullptr;
    };
    std::unique_ptr<PipeWireConnection> self(new PipeWireConnection());
    self->hook_ = std::make_unique<Hook>();
    self->loop_ = pw_thread_loop_new("qvd-pipewire", nullptr);
    if (!self->loop_)
        return fail("pipewire_loop_failed");
    self->context_ = pw_context_new(pw_thread_loop_get_loop(self->loop_), nullptr, 0);
    if (!self->context_)
        return fail("pipewire_context_failed");
    if (pw_thread_loop_start(self->loop_) != 0)
        return fail("pipewire_loop_failed");

    // Held from before the core exists, so the loop's thread can't handle the sync's answer until
    // the wait below lets go of the lock, and by then syncSeq_ is stored. Declared after self, so
    // on failure it is released before the destructor stops the loop, which must not happen with
    // the lock held.
    Lock lock(*self);
    pw_properties* props = remote.empty() ? nullptr
                                          : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(),
                                                              nullptr);
    self->core_ = pw_context_connect(self->context_, props, 0);
    if (!self->core_)
        return fail("pipewire_unavailable");
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &PipeWireConnection::onCoreDone;
        e.error = &PipeWireConnection::onCoreError;
        return e;
    }();
    // PipeWire's interface macros cast the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
    pw_core_add_listener(self->core_, &self->hook_->core, &events, self.get());
    // One round trip proves the daemon answers.
    self->syncSeq_ = pw_core_sync(self->core_, PW_ID_CORE, 0);
#pragma GCC diagnostic pop
    timespec deadline{};
    // Gives an absolute time, so waking for an unrelated signal doesn't restart the timeout. A
    // timeout of 2000 ms is passed as 2000000000 ns.
    pw_thread_loop_get_time(self->loop_, &deadline,
                            std::chrono::nanoseconds(timeout).count());
    while (!self->synced_ && self->healthy_) {
        if (pw_thread_loop_timed_wait_full(self->loop_, &deadline) != 0)
            break;
    }
    if (!self->synced_)
        return fail("pipewire_unavailable");
    return self;
}

// Stopping joins the loop's thread, so this must run on another thread. The rest goes in reverse
// order of making, and any of it may be null after a failed connect().
PipeWireConnection::~PipeWireConnection() {
    if (loop_)
        pw_thread_loop_stop(loop_);
    // The loop is stopped: nothing runs on its thread any more.
    if (core_) {
        spa_hook_remove(&hook_->core);
        pw_core_disconnect(core_);
    }
    if (context_)
        pw_context_destroy(context_);
    if (loop_)
        pw_thread_loop_destroy(loop_);
}

}  // namespace platform
