/*
 * Gives out port names and applies reference changes to the rights behind them. A change finds the
 * entry, adjusts a count or empties a slot, then erases the name if nothing is left on it. Rights
 * that go are moved into the caller's Released instead of being dropped here. An Entry pointer is
 * good only until its name is erased.
 */
#include "platform/linux/ports/PortNameTable.h"

#include "platform/linux/ports/SeqPacketSocket.h"

namespace platform {
namespace {

// Numbering jumps here after the first name and after a wrap: the first insert gives 0x103, the
// next 0x1003, then 0x1004.
constexpr MachPortName kFirstName = 0x1003;

// Adds `delta` to a right's user references, as mach_port_mod_refs does.
KernReturn adjustUserReferences(uint32_t& refs, int32_t delta) {
    if (refs == 0)
        return KERN_INVALID_RIGHT;
    // Widened to 64 bits so that neither end wraps: 1 reference with -2 gives -1 and is refused,
    // as is UINT32_MAX with +1, and refs keeps its value.
    const int64_t adjusted = int64_t{refs} + delta;
    if (adjusted < 0)
        return KERN_INVALID_VALUE;
    if (adjusted > UINT32_MAX)
        return KERN_UREFS_OVERFLOW;
    refs = static_cast<uint32_t>(adjusted);
    return KERN_SUCCESS;
}

// A single right (receive, send-once) takes only -1, which destroys it, or 0.
template <typename Right>
KernReturn dropSingleRight(std::shared_ptr<Right>& slot, int32_t delta,
                           std::shared_ptr<Right>& out) {
    if (!slot)
        return KERN_INVALID_RIGHT;
    if (delta == 0)
        return KERN_SUCCESS;
    if (delta != -1)
        return KERN_INVALID_VALUE;
    out = std::move(slot);
    slot.reset();
    return KERN_SUCCESS;
}

void dropSendRightIfLast(PortNameTable::Entry& entry, PortNameTable::Released& released) {
    if (entry.sendRefs == 0) {
        released.sendRight = std::move(entry.remote);
        entry.remote.reset();
        entry.bootstrap = false;
    }
}

}  // namespace

MachPortName PortNameTable::insert(Entry entry) {
    while (nextName_ == MACH_PORT_NULL || nextName_ == kTaskSelf || entries_.count(nextName_))
        ++nextName_;
    MachPortName name = nextName_++;
    if (nextName_ < kFirstName)
        nextName_ = kFirstName;
    entries_.emplace(name, std::move(entry));
    return name;
}

PortNameTable::Entry* PortNameTable::find(MachPortName name) {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

void PortNameTable::eraseIfEmpty(MachPortName name) {
    auto it = entries_.find(name);
    if (it != entries_.end() && it->second.empty())
        entries_.erase(it);
}

KernReturn PortNameTable::modRefs(MachPortName name, MachPortRight right, int32_t delta,
                                  Released& released) {
    Entry* entry = find(name);
    if (entry == nullptr)
        return KERN_INVALID_NAME;
    KernReturn kr = KERN_SUCCESS;
    switch (right) {
        case MACH_PORT_RIGHT_RECEIVE:
            kr = dropSingleRight(entry->receive, delta, released.destroyed);
            // Tells a destroyed right from a delta of 0, which also succeeds; `released` must
            // therefore come in empty.
            if (released.destroyed) {
                // Send rights to a destroyed port turn into dead names.
                entry->deadRefs += entry->sendRefs;
                // A name with 3 send references now has 3 dead ones, so it outlives its receive
                // right.
                entry->sendRefs = 0;
            }
            break;
        case MACH_PORT_RIGHT_SEND_ONCE:
            kr = dropSingleRight(entry->sendOnce, delta, released.sendOnce);
            break;
        case MACH_PORT_RIGHT_SEND:
            kr = adjustUserReferences(entry->sendRefs, delta);
            if (kr == KERN_SUCCESS)
                dropSendRightIfLast(*entry, released);
            break;
        case MACH_PORT_RIGHT_DEAD_NAME:
            kr = adjustUserReferences(entry->deadRefs, delta);
            break;
        default:
            return KERN_INVALID_VALUE;
    }
    // Comes last, as it may free what `entry` points to.
    if (kr == KERN_SUCCESS)
        eraseIfEmpty(name);
    return kr;
}

KernReturn PortNameTable::deallocate(MachPortName name, Released& released) {
    Entry* entry = find(name);
    if (entry == nullptr)
        return KERN_INVALID_NAME;
    // One reference goes per call: send first, then send-once, then dead names. A receive right is
    // not dropped here, so a name with nothing else gives KERN_INVALID_RIGHT.
    if (entry->sendRefs > 0) {
        --entry->sendRefs;
        dropSendRightIfLast(*entry, released);
    } else if (entry->sendOnce) {
        released.sendOnce = std::move(entry->sendOnce);
        entry->sendOnce.reset();
    } else if (entry->deadRefs > 0) {
        --entry->deadRefs;
    } else {
        return KERN_INVALID_RIGHT;
    }
    eraseIfEmpty(name);
    return KERN_SUCCESS;
}

KernReturn PortNameTable::type(MachPortName name, MachPortType& bits) {
    Entry* entry = find(name);
    if (entry == nullptr)
        return KERN_INVALID_NAME;
    if (entry->remote) {
        MutexLock remoteLock(entry->remote->mutex);
        // A right with no connection yet is not taken for hung up and stays a send right.
        if (entry->remote->connection && socketHungUp(entry->remote->connection->fd())) {
            // The service's receive right is gone: the send right is a dead name now.
            entry->deadRefs += entry->sendRefs;
            entry->sendRefs = 0;
            entry->remote->connection.reset();
        }
    }
    // Done after the block above, because this may free the RemoteSend whose mutex was locked
    // there.
    if (entry->sendRefs == 0)
        entry->remote.reset();
    bits = 0;
    if (entry->receive)
        bits |= MACH_PORT_TYPE_RECEIVE;
    if (entry->sendRefs > 0)
        bits |= MACH_PORT_TYPE_SEND;
    if (entry->sendOnce)
        bits |= MACH_PORT_TYPE_SEND_ONCE;
    if (entry->deadRefs > 0)
        bits |= MACH_PORT_TYPE_DEAD_NAME;
    return KERN_SUCCESS;
}

// nextName_ is kept, so later names carry on from the old ones instead of repeating them at once.
std::map<MachPortName, PortNameTable::Entry> PortNameTable::takeAll() {
    return std::exchange(entries_, {});
}

}  // namespace platform
