#pragma once

// A process table for tests. Pids are alive, dead or permission-denied; a pid the table
// does not know answers the default state, ESRCH (gone) unless setDefault() says otherwise,
// so a test states every process it means to be running. Exit sources are manual sources:
// exit(pid) marks the pid dead and fires each live source for it once. Thread-safe.

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ProcessMonitor.h"

namespace testsupport {

class FakeProcessMonitor : public platform::ProcessMonitor {
  public:
    enum class State { alive, dead, permissionDenied };

    void setDefault(State state) {
        std::lock_guard lock(mutex_);
        default_ = state;
    }
    void setAlive(pid_t pid) { set(pid, State::alive); }
    void setPermissionDenied(pid_t pid) { set(pid, State::permissionDenied); }
    // Marks `pid` gone without firing its sources (an exit the watch has not seen yet).
    void setDead(pid_t pid) { set(pid, State::dead); }

    // The process ends: marks it dead and fires every live source for it, once each.
    void exit(pid_t pid) {
        std::vector<std::shared_ptr<platform::DispatchSource>> toFire;
        {
            std::lock_guard lock(mutex_);
            table_[pid] = State::dead;
            for (auto& entry : sources_[pid]) {
                if (entry.fired) {
                    continue;
                }
                if (auto source = entry.source.lock(); source && !source->isCancelled()) {
                    entry.fired = true;
                    toFire.push_back(std::move(source));
                }
            }
        }
        for (auto& source : toFire) {
            source->trigger();
        }
    }

    // When true, makeExitSource answers nullptr even for live pids.
    void setExitSourcesFail(bool fail) {
        std::lock_guard lock(mutex_);
        exitSourcesFail_ = fail;
    }
    // Runs after each source is made and before it is returned (for example to let the
    // process die between the arming and the re-test).
    void setAfterMakeExitSource(std::function<void(pid_t)> hook) {
        std::lock_guard lock(mutex_);
        afterMake_ = std::move(hook);
    }

    int existenceTest(pid_t pid) override {
        std::lock_guard lock(mutex_);
        ++existenceTests_[pid];
        if (pid <= 0) {
            return EINVAL;
        }
        switch (stateUnderLock(pid)) {
            case State::alive:
                return 0;
            case State::permissionDenied:
                return EPERM;
            case State::dead:
                break;
        }
        return ESRCH;
    }

    std::shared_ptr<platform::DispatchSource> makeExitSource(
        pid_t pid, std::shared_ptr<platform::DispatchQueue> queue) override {
        std::function<void(pid_t)> hook;
        std::shared_ptr<platform::DispatchSource> source;
        {
            std::lock_guard lock(mutex_);
            ++makeAttempts_[pid];
            if (pid <= 0 || exitSourcesFail_ || stateUnderLock(pid) == State::dead) {
                return nullptr;
            }
            source = platform::DispatchSource::makeManual(std::move(queue));
            if (!source) {
                return nullptr;
            }
            ++created_[pid];
            sources_[pid].push_back(Entry{source, false});
            hook = afterMake_;
        }
        if (hook) {
            hook(pid);
        }
        return source;
    }

    // Sources made for `pid` that are neither cancelled nor destroyed.
    int liveSourceCount(pid_t pid) const {
        std::lock_guard lock(mutex_);
        return liveUnderLock(pid);
    }
    int liveSourceCount() const {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (const auto& [pid, entries] : sources_) {
            total += liveUnderLock(pid);
        }
        return total;
    }
    // Sources successfully made for `pid`, live or not.
    int sourcesCreated(pid_t pid) const {
        std::lock_guard lock(mutex_);
        auto it = created_.find(pid);
        return it == created_.end() ? 0 : it->second;
    }
    // makeExitSource calls for `pid`, including those that answered nullptr.
    int makeAttempts(pid_t pid) const {
        std::lock_guard lock(mutex_);
        auto it = makeAttempts_.find(pid);
        return it == makeAttempts_.end() ? 0 : it->second;
    }
    int existenceTests(pid_t pid) const {
        std::lock_guard lock(mutex_);
        auto it = existenceTests_.find(pid);
        return it == existenceTests_.end() ? 0 : it->second;
    }

  private:
    struct Entry {
        std::weak_ptr<platform::DispatchSource> source;
        bool fired;
    };

    void set(pid_t pid, State state) {
        std::lock_guard lock(mutex_);
        table_[pid] = state;
    }
    State stateUnderLock(pid_t pid) const {
        auto it = table_.find(pid);
        return it == table_.end() ? default_ : it->second;
    }
    int liveUnderLock(pid_t pid) const {
        auto it = sources_.find(pid);
        if (it == sources_.end()) {
            return 0;
        }
        int live = 0;
        for (const auto& entry : it->second) {
            if (auto source = entry.source.lock(); source && !source->isCancelled()) {
                ++live;
            }
        }
        return live;
    }

    mutable std::mutex mutex_;
    State default_ = State::dead;
    bool exitSourcesFail_ = false;
    std::function<void(pid_t)> afterMake_;
    std::map<pid_t, State> table_;
    std::map<pid_t, std::vector<Entry>> sources_;
    std::map<pid_t, int> created_;
    std::map<pid_t, int> makeAttempts_;
    std::map<pid_t, int> existenceTests_;
};

}  // namespace testsupport
