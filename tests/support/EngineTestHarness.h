#pragma once

// An engine on the simulated display system, a virtual clock, a fake process table and an
// in-memory preference store, with its three callbacks recorded. Callbacks go to the real
// main queue, which settle() drains on the test thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/VirtualDisplayEngine.h"
#include "platform/Dispatch.h"
#include "platform/sim/SimulatedDisplaySystem.h"
#include "support/FakeProcessMonitor.h"
#include "support/FakeWaiter.h"
#include "support/MemoryPreferenceStore.h"

namespace testsupport {

class EngineTestHarness {
  public:
    using Action = DisplayHelperIPC::Action;
    using Request = DisplayHelperIPC::Request;
    using Response = DisplayHelperIPC::Response;

    static constexpr const char* testVersion = "9.9.9-test";

    struct Recorded {
        std::mutex mutex;
        int stateChanges = 0;
        std::vector<std::pair<int32_t, bool>> hostExits;
        int uninstallRequests = 0;
    };

    explicit EngineTestHarness(platform::SimulatedDisplayConfig config = {})
        : waiter(std::make_shared<FakeWaiter>(1000.0)),
          sim(platform::SimulatedDisplaySystem::create(waiter, std::move(config))),
          processes(std::make_shared<FakeProcessMonitor>()),
          preferences(std::make_shared<MemoryPreferenceStore>()),
          recorded(std::make_shared<Recorded>()) {}

    ~EngineTestHarness() {
        engine.reset();
        platform::drainMainQueue();
    }

    DisplayBackend backend() const {
        return DisplayBackend{sim, runtime ? runtime : sim, waiter};
    }

    VirtualDisplayEngine::Environment environment() const {
        VirtualDisplayEngine::Environment env;
        env.backend = backend();
        env.clock = waiter;
        env.processMonitor = processes;
        env.preferences = preferences;
        env.bundleShortVersion = version;
        env.mainQueue = mainQueue;
        return env;
    }

    // Makes the engine (after the test has seeded the preferences) and records callbacks.
    VirtualDisplayEngine& start() {
        engine = VirtualDisplayEngine::create(environment());
        auto r = recorded;
        engine->setOnStateChanged([r] {
            std::lock_guard lock(r->mutex);
            ++r->stateChanges;
        });
        engine->setOnHostProcessExited([r](int32_t pid, bool shouldTerminate) {
            std::lock_guard lock(r->mutex);
            r->hostExits.emplace_back(pid, shouldTerminate);
        });
        engine->setOnUninstallRequested([r] {
            std::lock_guard lock(r->mutex);
            ++r->uninstallRequests;
        });
        return *engine;
    }

    // Lets posted engine work finish, then runs what it posted to the main queue.
    void settle() {
        engine->queue()->sync([] {});
        platform::drainMainQueue();
    }

    // Settles until `done` holds (events of sources arrive from another thread); false after
    // `timeoutSeconds`.
    template <typename Predicate>
    bool settleUntil(Predicate done, double timeoutSeconds = 10.0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        for (;;) {
            settle();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The process ends and its exit event is handled: one more host-exit report arrives.
    bool exitProcess(int32_t pid) {
        const size_t before = hostExits().size();
        processes->exit(pid);
        return settleUntil([&] { return hostExits().size() > before; });
    }

    Response send(const Request& request) {
        Response response = engine->handleIPC(request);
        settle();
        return response;
    }

    static Request request(Action action, int32_t pid, std::optional<std::string> lease = {}) {
        Request r;
        r.action = action;
        r.clientPid = pid;
        r.leaseId = std::move(lease);
        return r;
    }
    // ensureDisplay from a live process.
    Response ensure(const std::string& lease, int32_t pid) {
        processes->setAlive(pid);
        return send(request(Action::ensureDisplay, pid, lease));
    }

    int stateChanges() {
        std::lock_guard lock(recorded->mutex);
        return recorded->stateChanges;
    }
    // State changes since the last call.
    int takeStateChanges() {
        std::lock_guard lock(recorded->mutex);
        int n = recorded->stateChanges - taken_;
        taken_ = recorded->stateChanges;
        return n;
    }
    std::vector<std::pair<int32_t, bool>> hostExits() {
        std::lock_guard lock(recorded->mutex);
        return recorded->hostExits;
    }
    int uninstallRequests() {
        std::lock_guard lock(recorded->mutex);
        return recorded->uninstallRequests;
    }

    std::optional<std::string> version = std::string(testVersion);
    std::shared_ptr<platform::DispatchQueue> mainQueue;  // null: the real main queue

    std::shared_ptr<FakeWaiter> waiter;
    std::shared_ptr<platform::SimulatedDisplaySystem> sim;
    // The virtual-display classes the engine uses instead of the simulation's own (set
    // before start()).
    std::shared_ptr<platform::VirtualDisplayRuntime> runtime;
    std::shared_ptr<FakeProcessMonitor> processes;
    std::shared_ptr<MemoryPreferenceStore> preferences;
    std::shared_ptr<Recorded> recorded;
    std::shared_ptr<VirtualDisplayEngine> engine;

  private:
    int taken_ = 0;
};

}  // namespace testsupport
