#pragma once

// A mutex the compiler's thread-safety analysis knows, its scoped lock, and a condition
// variable that waits on it. Members guarded by a Mutex say so with QVD_GUARDED_BY, and
// helpers that expect it held (named ...UnderLock) say QVD_REQUIRES.

#include "platform/ThreadAnnotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class QVD_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() QVD_ACQUIRE() { mutex_.lock(); }
    void unlock() QVD_RELEASE() { mutex_.unlock(); }
    bool try_lock() QVD_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class CondVar;
    std::mutex mutex_;
};

class QVD_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) QVD_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() QVD_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Waits release and retake the mutex; the caller holds it before and after.
class CondVar {
public:
    void wait(Mutex& mutex) QVD_REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }
    template <typename Predicate>
    void wait(Mutex& mutex, Predicate done) QVD_REQUIRES(mutex) {
        while (!done()) wait(mutex);
    }
    // False when the deadline passed.
    template <typename Clock, typename Duration>
    bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        QVD_REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        const bool inTime = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return inTime;
    }
    void notifyOne() { cv_.notify_one(); }
    void notifyAll() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

}  // namespace platform
