#pragma once

// The certificates a code signature must chain to ("anchor apple generic" here): every PEM
// certificate in one folder. No anchor is built in. The folder and every file in it must
// belong to root or to this user and be closed to writing by group and others; otherwise
// nothing in it is trusted and one line says why. Every use asks an inotify watch of the
// folder whether anything there changed (one read), and looks at the folder and each
// anchor again when it did, or at least once a second; so an anchor removed is distrusted
// at once.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "platform/linux/codesign/OpenSSLHandles.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

class TrustAnchors {
  public:
    static constexpr const char* kEnvironmentVariable = "QVD_TRUST_ANCHORS";

    // $QVD_TRUST_ANCHORS when set and not empty; otherwise <prefix>/share/quelna-vd/anchors,
    // where <prefix> is the parent of the bin/ directory holding the running program.
    // Empty when neither applies.
    static std::string defaultDirectory();

    // A store trusting the folder's certificates, checking chains without the S/MIME
    // purpose (the caller checks the code-signing usage itself). An error (one line, naming
    // the folder or file) when the folder or a file in it is not safe to trust, or the
    // folder holds no certificate.
    [[nodiscard]] static SysResult<X509StorePtr> load(const std::string& directory);

    // Whether the folder holds any anchor that would be trusted.
    static bool anyFound(const std::string& directory);

    // One version of the folder's contents: `store` null when nothing is trusted.
    struct Snapshot {
        X509StorePtr store;
        // Changes whenever the set is loaded again; results judged under one generation
        // do not hold under another.
        std::uint64_t generation = 0;
        // The set could not be read for want of descriptors or memory: nothing can be
        // judged under it, either way, and the next use reads it again.
        bool undecided = false;
    };

    // `report` hears each refusal once (default: standard error).
    explicit TrustAnchors(std::string directory,
                          std::function<void(const std::string&)> report = nullptr);

    const std::string& directory() const { return directory_; }
    // The set as it is now, loaded again when the folder or an anchor changed.
    std::shared_ptr<const Snapshot> current();

  private:
    // What the folder and each anchor file looked like at the last load.
    struct FileStamp {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static bool stampOf(const std::string& path, FileStamp& stamp);
    bool unchangedUnderLock() QVD_REQUIRES(mutex_);
    void watchUnderLock() QVD_REQUIRES(mutex_);

    static constexpr std::chrono::seconds kFullLookInterval{1};

    const std::string directory_;
    const std::function<void(const std::string&)> report_;
    Mutex mutex_;
    std::vector<FileStamp> stamps_ QVD_GUARDED_BY(mutex_);  // folder first
    std::string lastError_ QVD_GUARDED_BY(mutex_);
    std::shared_ptr<const Snapshot> snapshot_ QVD_GUARDED_BY(mutex_);
    std::uint64_t generation_ QVD_GUARDED_BY(mutex_) = 0;
    UniqueFd watchFd_ QVD_GUARDED_BY(mutex_);
    bool watching_ QVD_GUARDED_BY(mutex_) = false;
    std::chrono::steady_clock::time_point lastFullLook_ QVD_GUARDED_BY(mutex_);
};

}  // namespace platform
