#pragma once

// Keeps the user's focus off parked spares. sway 1.7 leaves every output it shows a workspace,
// so a parked spare (see SwayOutputDriver) keeps one, named `__qvd-spare-NAME`; no numbered
// switch and no direction from the main output reaches it, but `workspace next`/`prev` and a
// `focus output` that wraps around do. The guard watches sway's workspace events on a
// connection of its own and, whenever such a workspace takes the focus, moves it on: on in
// the same direction after a `next` or `prev` step, else back to where it came from. So no
// window opens there either.
//
// It reconnects after sway restarts, at most every `retry`. One thread; it shares nothing
// with the kit's driver calls. Its exchanges are bounded by `retry` too, so that ending it
// never waits long for a sway that does not answer.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/linux/sys/UniqueFd.h"

namespace platform {

class SwaySpareGuard {
  public:
    explicit SwaySpareGuard(std::string socketPath,
                            std::chrono::milliseconds retry = std::chrono::milliseconds(250));
    // Stops the watch and waits for its thread.
    ~SwaySpareGuard();
    SwaySpareGuard(const SwaySpareGuard&) = delete;
    SwaySpareGuard& operator=(const SwaySpareGuard&) = delete;

    // True for the workspace a parked spare holds.
    static bool isSpareWorkspace(std::string_view name) {
        return name.starts_with("__qvd-spare-");
    }

    // How often the focus was moved off a spare.
    uint64_t moves() const { return moves_.load(); }
    // True once a subscription has been answered (the watch is on).
    bool watching() const { return watching_.load(); }

  private:
    void run();
    // Waits up to `wait` for the stop; true when stopped.
    bool stopWithin(std::chrono::milliseconds wait) const;
    void moveOn(const std::string& spare, const std::string& old);

    const std::string socketPath_;
    const std::chrono::milliseconds retry_;
    UniqueFd stop_;
    std::atomic<uint64_t> moves_{0};
    std::atomic<bool> watching_{false};
    std::thread thread_;
};

}  // namespace platform
