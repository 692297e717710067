/*
 * Keeps preferences in a mutex-guarded map that a test fills through seed() and other code reads
 * and writes through the PreferenceStore interface. Only setString and setBool raise the write
 * count, so seeding or clearing leaves writes() as it was.
 */
#pragma once

// An in-memory PreferenceStore for tests: seed values of any kind, count writes.

#include <map>
#include <mutex>
#include <string>

#include "platform/PreferenceStore.h"

class MemoryPreferenceStore : public platform::PreferenceStore {
  public:
    using Value = platform::PreferenceValue;

    static Value string(std::string text) { return {Value::Kind::string, std::move(text), false}; }
    static Value boolean(bool flag) { return {Value::Kind::boolean, {}, flag}; }
    // Carries no numeric value: the text is empty and the flag false, so only the kind tells it
    // apart.
    static Value number() { return {Value::Kind::number, {}, false}; }

    void seed(const std::string& key, Value value) {
        std::lock_guard lock(mutex_);
        values_[key] = std::move(value);
    }
    int writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // Returns a copy taken under the lock, so the caller can walk it while other threads write.
    std::map<std::string, Value> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

    std::optional<Value> objectForKey(std::string_view key) override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::string(key));
        if (it == values_.end())
            return std::nullopt;
        return it->second;
    }
    bool setString(std::string_view key, std::string_view value) override {
        std::lock_guard lock(mutex_);
        ++writes_;
        values_[std::string(key)] = string(std::string(value));
        return true;
    }
    bool setBool(std::string_view key, bool value) override {
        std::lock_guard lock(mutex_);
        ++writes_;
        values_[std::string(key)] = boolean(value);
        return true;
    }
    // Empties the map, seeded values included, but does not reset the write count.
    bool removePersistentDomain() override {
        std::lock_guard lock(mutex_);
        values_.clear();
        return true;
    }
    bool synchronize() override { return true; }
    std::string path() const override { return {}; }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Value> values_;
    int writes_ = 0;
};
