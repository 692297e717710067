/*
 * Wraps a MachPorts so a test can watch and disturb its traffic. A kernel-style call first goes
 * through enter(), which records the operation's name and then asks inject for a result; a result
 * ends the call there, otherwise the arguments go unchanged to inner_. mach_msg adds the
 * beforeSend hook ahead of that and a second log entry for how a receive ended. Counts and log
 * share one mutex, while the hooks and holder are read without it, so set them before other
 * threads use the ports.
 */
#pragma once

// Ports that pass every call on to real ones, counting calls, logging them in order, and
// letting a test fail an operation or run code around it (e.g. kill the server between
// the lookup and the send).

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/MachPorts.h"

namespace testsupport {

class ForwardingMachPorts final : public platform::MachPorts {
  public:
    explicit ForwardingMachPorts(std::shared_ptr<platform::MachPorts> inner)
        : inner_(std::move(inner)) {}

    // Answers this result instead of making the call, when it returns one.
    std::function<std::optional<int32_t>(const std::string& op)> inject;
    // Runs before a message send (argument: the message's msgh_bits).
    std::function<void(uint32_t bits)> beforeSend;

    // An operation not yet seen counts as 0. Names are the strings passed to note(), so mach_msg
    // appears as send_request, send_reply, receive, received or receive_failed, not under its own
    // name.
    int count(const std::string& op) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(op);
        return it == counts_.end() ? 0 : it->second;
    }
    // Returns a copy, which stays unchanged while other threads add entries.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

    // Neither recorded nor open to injection.
    platform::MachPortName mach_task_self() override { return inner_->mach_task_self(); }
    platform::KernReturn task_get_special_port(platform::MachPortName task, int which,
                                               platform::MachPortName* port) override {
        // An injected result leaves the output arguments unwritten, here and in the calls below,
        // so injecting success hands the caller whatever port held before.
        if (auto r = enter("task_get_special_port"))
            return *r;
        return inner_->task_get_special_port(task, which, port);
    }
    platform::KernReturn bootstrap_look_up(platform::MachPortName bp, const char* name,
                                           platform::MachPortName* port) override {
        if (auto r = enter("bootstrap_look_up"))
            return *r;
        return inner_->bootstrap_look_up(bp, name, port);
    }
    platform::KernReturn bootstrap_register(platform::MachPortName bp, const char* name,
                                            platform::MachPortName port) override {
        if (auto r = enter("bootstrap_register"))
            return *r;
        return inner_->bootstrap_register(bp, name, port);
    }
    platform::KernReturn mach_port_allocate(platform::MachPortName task,
                                            platform::MachPortRight right,
                                            platform::MachPortName* name) override {
        if (auto r = enter("mach_port_allocate"))
            return *r;
        return inner_->mach_port_allocate(task, right, name);
    }
    platform::KernReturn mach_port_insert_right(platform::MachPortName task,
                                                platform::MachPortName name,
                                                platform::MachPortName poly,
                                                platform::MachMsgTypeName polyPoly) override {
        if (auto r = enter("mach_port_insert_right"))
            return *r;
        return inner_->mach_port_insert_right(task, name, poly, polyPoly);
    }
    platform::KernReturn mach_port_mod_refs(platform::MachPortName task,
                                            platform::MachPortName name,
                                            platform::MachPortRight right, int32_t delta) override {
        if (auto r = enter("mach_port_mod_refs"))
            return *r;
        return inner_->mach_port_mod_refs(task, name, right, delta);
    }
    platform::KernReturn mach_port_deallocate(platform::MachPortName task,
                                              platform::MachPortName name) override {
        if (auto r = enter("mach_port_deallocate"))
            return *r;
        return inner_->mach_port_deallocate(task, name);
    }
    platform::KernReturn mach_port_type(platform::MachPortName task, platform::MachPortName name,
                                        platform::MachPortType* type) override {
        if (auto r = enter("mach_port_type"))
            return *r;
        return inner_->mach_port_type(task, name, type);
    }
    platform::MachMsgReturn mach_msg(void* msg, platform::MachMsgOption option, uint32_t sendSize,
                                     uint32_t receiveLimit, platform::MachPortName receiveName,
                                     uint32_t timeout, platform::MachPortName notify) override {
        // A call that both sends and receives is logged by its send name, then by its receive
        // outcome; "receive" is logged only when the send flag is absent.
        if (option & platform::MACH_SEND_MSG) {
            uint32_t bits = 0;
            // msgh_bits is the first field of a Mach message header; copying it out makes no
            // demand on the alignment of msg.
            std::memcpy(&bits, msg, sizeof bits);
            // Runs before the send is recorded or inject is asked, so count() inside the hook does
            // not include this send yet.
            if (beforeSend)
                beforeSend(bits);
            // Replies travel to a send-once right, so the remote disposition tells them from
            // requests.
            if (auto r = enter(platform::MACH_MSGH_BITS_REMOTE(bits) ==
                                       platform::MACH_MSG_TYPE_MOVE_SEND_ONCE
                                   ? "send_reply"
                                   : "send_request")) {
                return *r;
            }
        } else if (auto r = enter("receive")) {
            return *r;
        }
        auto result =
            inner_->mach_msg(msg, option, sendSize, receiveLimit, receiveName, timeout, notify);
        // Reached only when the inner call was made: an injected result leaves no outcome entry.
        // In a combined call, a failed send also shows up as receive_failed.
        if (option & platform::MACH_RCV_MSG) {
            note(result == platform::MACH_MSG_SUCCESS ? "received" : "receive_failed");
        }
        return result;
    }
    int receiveEventDescriptor(platform::MachPortName right) override {
        return inner_->receiveEventDescriptor(right);
    }
    // Recorded through note() alone, since a void call has no result to inject.
    void disconnectSender(platform::MachPortName right, uint32_t sequence) override {
        note("disconnect_sender");
        inner_->disconnectSender(right, sequence);
    }
    size_t liveRightCount() override { return inner_->liveRightCount(); }
    std::string describeRegistrationFailure(const std::string& name) override {
        return inner_->describeRegistrationFailure(name);
    }
    // Answers `holder` when set, instead of asking.
    int32_t serviceHolder(const std::string& name) override {
        return holder ? holder : inner_->serviceHolder(name);
    }
    // 0 means not set, so it cannot be used to force an answer of 0.
    int32_t holder = 0;

  private:
    // Records before asking inject, so the current call is already counted: returning an error
    // when count("bootstrap_look_up") == 2 fails just the second lookup.
    std::optional<int32_t> enter(const std::string& op) {
        note(op);
        // The mutex is free again here, so inject may call count() or log() without deadlock.
        return inject ? inject(op) : std::nullopt;
    }
    void note(const std::string& op) {
        // One lock covers both updates, keeping each count equal to that name's entries in the
        // log.
        std::lock_guard lock(mutex_);
        ++counts_[op];
        log_.push_back(op);
    }

    std::shared_ptr<platform::MachPorts> inner_;
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::vector<std::string> log_;
};

}  // namespace testsupport
