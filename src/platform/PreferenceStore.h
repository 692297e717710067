#pragma once

// The user's key-value preference domain of one bundle identifier: typed values that read
// back as they were written, a missing key told apart from a present one of the wrong kind.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What a stored value is. Only strings and Booleans are written by this program; anything
// else found in the store (numbers, lists, ...) reads as `other`.
struct PreferenceValue {
    enum class Kind { string, boolean, number, other };

    Kind kind = Kind::other;
    std::string text;   // kind == string
    bool flag = false;  // kind == boolean

    bool operator==(const PreferenceValue&) const = default;

    std::optional<bool> asBool() const {
        return kind == Kind::boolean ? std::optional<bool>(flag) : std::nullopt;
    }
    std::optional<std::string> asString() const {
        return kind == Kind::string ? std::optional<std::string>(text) : std::nullopt;
    }
};

class PreferenceStore {
  public:
    virtual ~PreferenceStore() = default;

    // The value under `key` of whatever kind, or nullopt when the key is missing.
    virtual std::optional<PreferenceValue> objectForKey(std::string_view key) = 0;
    // The value when it is a string; nullopt when missing or of another kind.
    std::optional<std::string> stringForKey(std::string_view key) {
        auto value = objectForKey(key);
        return value ? value->asString() : std::nullopt;
    }

    // Store a value under `key`, keeping every other key. The value reads back at once even
    // when it could not be made durable; false tells that persisting it failed.
    virtual bool setString(std::string_view key, std::string_view value) = 0;
    virtual bool setBool(std::string_view key, bool value) = 0;

    // Deletes the whole domain (every key and its backing storage). True when nothing of it
    // is left, including when there was nothing to delete.
    virtual bool removePersistentDomain() = 0;
    // Re-reads the domain from its storage so changes made elsewhere become visible.
    virtual bool synchronize() = 0;
    // Where the domain is kept (a file path; empty for a store without one).
    virtual std::string path() const = 0;
};

}  // namespace platform
