#pragma once

// The one epoll thread behind every dispatch source. Descriptors are registered one-shot:
// each readiness is reported once, then the descriptor stays quiet until armed again.

#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>

#include "platform/Mutex.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

class EpollReactor {
  public:
    class Client {
      public:
        virtual ~Client() = default;
        // On the epoll thread; the descriptor has been disarmed.
        virtual void ready() = 0;
    };

    // Started on first use and never stopped: sources may live until the process exits.
    static EpollReactor& instance();

    // Registers `fd`, disarmed. Answers the registration's id, never 0.
    [[nodiscard]] SysResult<std::uint64_t> add(int fd, std::weak_ptr<Client> client);
    // Reports the next readiness of `fd` (for reading) once.
    [[nodiscard]] SysStatus arm(std::uint64_t id, int fd);
    // Takes back an arming that has not reported yet.
    [[nodiscard]] SysStatus disarm(std::uint64_t id, int fd);
    // Ends the registration; no report for it starts afterwards. Id 0 is ignored.
    void remove(std::uint64_t id, int fd);

    EpollReactor(const EpollReactor&) = delete;
    EpollReactor& operator=(const EpollReactor&) = delete;

  private:
    EpollReactor();
    void run();

    const UniqueFd epollFd_;
    Mutex mutex_;
    std::uint64_t nextId_ QVD_GUARDED_BY(mutex_) = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<Client>> clients_ QVD_GUARDED_BY(mutex_);
    std::thread thread_;
};

}  // namespace platform
