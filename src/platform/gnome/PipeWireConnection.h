#pragma once

// One connection to the PipeWire daemon: a pw_thread_loop of its own with a context and a
// core on it. Streams made on it run their events on that loop's thread; every call into
// them from another thread holds the loop's lock (Lock). A core that fails (the daemon went
// away) stays broken: the owner makes a new connection.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;

namespace platform {

class PipeWireConnection {
  public:
    // Null, with the reason in `error`, when the daemon does not answer within `timeout`.
    // `remote` names the daemon's socket; empty: PipeWire's default (PIPEWIRE_REMOTE, then
    // pipewire-0 in the runtime folder).
    static std::unique_ptr<PipeWireConnection> connect(const std::string& remote,
                                                       std::chrono::milliseconds timeout,
                                                       std::string* error);
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // The loop's lock, for calls into streams from outside the loop's thread.
    class Lock {
      public:
        explicit Lock(PipeWireConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pw_thread_loop* loop_;
    };

    // Loop thread, or with the lock held.
    pw_core* core() const { return core_; }
    pw_thread_loop* loop() const { return loop_; }
    // False once the core reported a fatal error (any thread).
    bool healthy() const { return healthy_.load(); }

  private:
    PipeWireConnection() = default;
    static void onCoreError(void* self, uint32_t id, int seq, int res, const char* message);
    static void onCoreDone(void* self, uint32_t id, int seq);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    struct Hook;
    std::unique_ptr<Hook> hook_;
    std::atomic<bool> healthy_{true};
    int syncSeq_ = -1;
    bool synced_ = false;
};

}  // namespace platform
