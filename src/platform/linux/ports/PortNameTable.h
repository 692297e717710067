#pragma once

// The per-process table of port names and the rights with user references they denote,
// with the kernel's reference rules: a send right counts references, a send-once right
// and a receive right are single, and the send rights of a destroyed receive right turn
// into dead names. Not locked itself: its owner serialises access.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/MachPorts.h"
#include "platform/Mutex.h"
#include "platform/linux/ports/PortConnection.h"

namespace platform {

class ReceivePort;

// A send right to another process's service: one connection, made at lookup (or, when
// the service's backlog was full then, at the first send).
struct RemoteSend {
    Mutex mutex;
    std::shared_ptr<PortConnection> connection QVD_GUARDED_BY(mutex);
    std::string path;
};

// The right to send one reply back on a request's connection.
struct SendOnce {
    std::shared_ptr<PortConnection> connection;
};

class PortNameTable {
  public:
    // One name's rights.
    struct Entry {
        std::shared_ptr<ReceivePort> receive;
        std::shared_ptr<RemoteSend> remote;
        std::shared_ptr<SendOnce> sendOnce;
        uint32_t sendRefs = 0;
        uint32_t deadRefs = 0;
        bool bootstrap = false;
        std::string directory;  // of a bootstrap right

        [[nodiscard]] bool empty() const {
            return !receive && !sendOnce && sendRefs == 0 && deadRefs == 0;
        }
    };

    // What a reference change let go of, for the caller to finish outside its lock.
    struct Released {
        std::shared_ptr<ReceivePort> destroyed;
        std::shared_ptr<SendOnce> sendOnce;
        std::shared_ptr<RemoteSend> sendRight;  // the last send right of a looked-up name
    };

    static constexpr MachPortName kTaskSelf = 0x203;

    // A fresh name for `entry`.
    MachPortName insert(Entry entry);
    // The entry of `name`, or nullptr.
    Entry* find(MachPortName name);
    // Drops `name` when it no longer denotes any right.
    void eraseIfEmpty(MachPortName name);

    [[nodiscard]] KernReturn modRefs(MachPortName name, MachPortRight right, int32_t delta,
                                     Released& released);
    [[nodiscard]] KernReturn deallocate(MachPortName name, Released& released);
    // The type bits; a send right whose service has hung up turns into a dead name here.
    [[nodiscard]] KernReturn type(MachPortName name, MachPortType& bits);

    template <typename Visit>
    void forEachReceiveRight(Visit visit) const {
        for (const auto& [name, entry] : entries_) {
            if (entry.receive)
                visit(entry.receive);
        }
    }
    // Every receive right, the table emptied.
    std::map<MachPortName, Entry> takeAll();
    [[nodiscard]] size_t size() const { return entries_.size(); }

  private:
    std::map<MachPortName, Entry> entries_;
    MachPortName nextName_ = 0x103;
};

}  // namespace platform
