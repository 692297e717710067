#pragma once

// Preferences of one bundle identifier as a JSON object in
// `$XDG_CONFIG_HOME/<bundle id>/preferences.json` (else `~/.config/...`).
//
// Writes are crash-safe: the whole object goes to a temporary file created exclusively in the
// same directory ("preferences.json.tmp.<pid>.<n>"), which is fsynced, renamed over the old
// file, and the directory fsynced; a crash leaves the old file or the new one. Temporary files
// of writers that are gone are removed when a store opens. A file that is unreadable, not
// JSON, or not an object reads as having no keys and is left alone until the next write.
//
// The in-memory copy is the truth for this process (loaded at construction and by
// synchronize()); every write persists the whole copy, so keys of kinds this program never
// writes survive unchanged. Thread-safe.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"
#include "platform/PreferenceStore.h"
#include "platform/linux/desktop/PreferenceFileOps.h"

namespace platform {

class XdgPreferenceStore : public PreferenceStore {
  public:
    static constexpr std::string_view fileName = "preferences.json";
    static constexpr size_t maxFileBytes = 1 << 20;

    using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

    // The preference file of `bundleIdentifier` for the given environment; nullopt when no
    // configuration directory can be found or the identifier is not a single path component.
    static std::optional<std::string> preferencesPath(std::string_view bundleIdentifier,
                                                      const EnvironmentLookup& environment);
    // The store of `bundleIdentifier` under the process's own environment. Without a usable
    // path it keeps values in memory only and every write answers false.
    static std::shared_ptr<XdgPreferenceStore> forBundleIdentifier(
        std::string_view bundleIdentifier);

    explicit XdgPreferenceStore(std::string filePath,
                                std::shared_ptr<PreferenceFileOps> ops = nullptr);

    std::optional<PreferenceValue> objectForKey(std::string_view key) override;
    bool setString(std::string_view key, std::string_view value) override;
    bool setBool(std::string_view key, bool value) override;
    bool removePersistentDomain() override;
    bool synchronize() override;
    std::string path() const override { return path_; }

  private:
    struct Entry {
        std::string key;
        PreferenceValue value;
        std::string json;  // the value's JSON text as written back
    };

    bool set(std::string_view key, PreferenceValue value, std::string json);
    void loadFromDiskUnderLock() QVD_REQUIRES(mutex_);
    [[nodiscard]] SysStatus persistUnderLock() QVD_REQUIRES(mutex_);
    void removeStaleTemporariesUnderLock() QVD_REQUIRES(mutex_);
    std::string directory() const;

    const std::string path_;
    const std::shared_ptr<PreferenceFileOps> ops_;
    Mutex mutex_;
    std::vector<Entry> entries_ QVD_GUARDED_BY(mutex_);
    bool dirty_ QVD_GUARDED_BY(mutex_) = false;  // the last write did not reach the disk
    unsigned temporaryCounter_ QVD_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
