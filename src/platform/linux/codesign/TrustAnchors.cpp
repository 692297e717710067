/*
 * Turns a folder of PEM files into an OpenSSL certificate store and keeps it current. A call to
 * current() first asks, through the inotify watch or the file stamps, whether the folder still
 * looks as it did, and hands out the kept snapshot if so. Otherwise it renews the watch, takes new
 * stamps, loads the folder again and publishes a snapshot with the next generation number. Loading
 * checks owner and mode on open descriptors and gives up at the first entry it must refuse. Watch,
 * stamps and snapshot share one mutex, while loading itself keeps no state.
 */
#include "platform/linux/codesign/TrustAnchors.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/linux/sys/PeerProcess.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {
namespace {

constexpr std::size_t kMaxAnchorFileSize = 1 << 20;

// Sub-second precision lets two changes within the same second give different stamps: 2 s and 5 ns
// become 2000000005.
std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Root or we may own it; nobody else may write it.
SysStatus safeToTrust(const struct stat& st, const std::string& path) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return SysError{EPERM, "trust anchors: " + path + " is owned by uid " +
                                   std::to_string(st.st_uid) + ", neither root nor this user"};
    // Mode 0644 passes and 0664 is refused. The sticky bit makes no difference: a folder of mode
    // 1777 is refused too.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return SysError{EPERM, "trust anchors: " + path + " is writable by group or others"};
    return {};
}

SysResult<std::string> readAnchorFile(int dir, const std::string& name, const std::string& path) {
    // Not through a link (its target's folder is unchecked), never waiting on a FIFO.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ELOOP)
            return SysError{ELOOP, "trust anchors: " + path + " is a symbolic link"};
        return SysError::fromErrno("trust anchors: cannot open " + path);
    }
    // The checks below use the open descriptor, so they judge the very file that is read, even if
    // its name is given to another file meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return SysError::fromErrno("trust anchors: " + path);
    if (!S_ISREG(st.st_mode))
        return std::string();  // folders and the like hold no certificate
    if (const SysStatus safe = safeToTrust(st, path); !safe)
        return safe.error();
    // The bound also keeps the size within the int that load() passes to BIO_new_mem_buf.
    if (static_cast<std::size_t>(st.st_size) > kMaxAnchorFileSize)
        return SysError{EFBIG, "trust anchors: " + path + " is too large"};
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // A file that shrank after the fstat ends early, and this drops the zero bytes left over. One
    // that grew is read up to its former size.
    text.resize(done);
    return text;
}

}  // namespace

std::string TrustAnchors::defaultDirectory() {
    if (const char* configured = std::getenv(kEnvironmentVariable); configured && *configured)
        return configured;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    const std::filesystem::path bin = program.parent_path();
    // For /opt/app/bin/tool the result is /opt/app/share/quelna-vd/anchors. A program run from a
    // folder not called bin gets an empty path, which load() turns into ENOENT.
    if (bin.filename() != "bin")
        return {};
    return (bin.parent_path() / "share" / "quelna-vd" / "anchors").string();
}

SysResult<X509StorePtr> TrustAnchors::load(const std::string& directory) {
    if (directory.empty())
        return SysError{ENOENT, "trust anchors: no folder"};
    // The anchors are opened relative to this descriptor, so they come from the folder checked
    // here even if the path leads elsewhere by then.
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return SysError::fromErrno("trust anchors: " + directory);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        return SysError::fromErrno("trust anchors: " + directory);
    if (const SysStatus safe = safeToTrust(st, directory); !safe)
        return safe.error();

    std::vector<std::string> names;
    {
        // closedir also closes the descriptor its stream was made from, so the stream gets a
        // duplicate and dir stays open for readAnchorFile.
        const int listed = ::dup(dir.get());
        DIR* stream = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (!stream) {
            if (listed >= 0)
                ::close(listed);
            return SysError::fromErrno("trust anchors: cannot list " + directory);
        }
        while (const dirent* entry = ::readdir(stream)) {
            const std::string name = entry->d_name;
            if (!name.starts_with('.'))
                names.push_back(name);
        }
        ::closedir(stream);
    }
    // readdir promises no order. Sorted, two loads of the same folder stop at the same refused
    // file and give the same message, which current() compares with lastError_ to avoid repeating
    // itself.
    std::sort(names.begin(), names.end());

    X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1)
        return SysError{ENOMEM, "trust anchors: out of memory"};
    std::size_t added = 0;
    for (const std::string& name : names) {
        const std::string path = directory + "/" + name;
        auto text = readAnchorFile(dir.get(), name, path);
        // One refused file fails the whole load, including certificates already added from earlier
        // names.
        if (!text)
            return text.error();
        if (text->empty())
            continue;
        BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
        if (!bio)
            return SysError{ENOMEM, "trust anchors: out of memory"};
        // One file may hold several certificates; the loop ends at the first read that yields
        // none. The store takes its own reference, so cert can be freed after each turn.
        while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
            if (X509_STORE_add_cert(store.get(), cert.get()) == 1)
                ++added;
        }
    }
    // A file that ends in something other than a certificate leaves an error queued.
    ERR_clear_error();
    if (added == 0)
        return SysError{ENOENT, "trust anchors: " + directory + " holds no certificate"};
    return store;
}

// Does a full load and drops the store, so it costs as much as load() and does not touch a kept
// snapshot.
bool TrustAnchors::anyFound(const std::string& directory) {
    return !directory.empty() && static_cast<bool>(load(directory));
}

TrustAnchors::TrustAnchors(std::string directory, std::function<void(const std::string&)> report)
    : directory_(std::move(directory)), report_(std::move(report)) {}

// lstat describes a link itself, not its target, which fits readAnchorFile refusing links. False
// means the path could not be looked at, and stamp is left as it was.
bool TrustAnchors::stampOf(const std::string& path, FileStamp& stamp) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    stamp = FileStamp{path,        st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim),
                      nanoseconds(st.st_ctim)};
    return true;
}

// Runs before each load because the path may name a new folder by then, which needs a watch of its
// own. For a folder already watched, inotify just updates the existing watch.
void TrustAnchors::watchUnderLock() {
    if (!watchFd_)
        watchFd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    constexpr uint32_t kChanges = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                  IN_DELETE_SELF | IN_MODIFY | IN_MOVE_SELF | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR;
    // Without a watch (no inotify left, no folder yet) every use looks at the stamps.
    watching_ = watchFd_ && ::inotify_add_watch(watchFd_.get(), directory_.c_str(), kChanges) >= 0;
}

// Empty stamps mean that the folder was missing or the last load ran short of resources; both make
// the next use load again.
bool TrustAnchors::unchangedUnderLock() {
    if (!snapshot_ || stamps_.empty())
        return false;
    // Between full looks, the folder's watch answers with one read that finds nothing. A
    // full look now and then also catches what a watch of the folder cannot see (a folder
    // above it renamed).
    const auto lookedAt = std::chrono::steady_clock::now();
    // With a full look at 10.0 s, a use at 10.4 s may be answered by the watch alone, while one at
    // 11.0 s compares the stamps.
    if (watching_ && lookedAt - lastFullLook_ < kFullLookInterval) {
        alignas(inotify_event) char events[4096];
        const ssize_t n = ::read(watchFd_.get(), events, sizeof events);
        if (n < 0 && errno == EAGAIN)
            return true;
        // Something happened: drained, then judged by the stamps. A change made after the
        // drain is another event.
        while (::read(watchFd_.get(), events, sizeof events) > 0) {
        }
    }
    lastFullLook_ = lookedAt;
    // A file added since the load has no stamp here; it shows through the folder's own stamp,
    // whose modification time moves when an entry is added or removed.
    for (const FileStamp& known : stamps_) {
        FileStamp now;
        if (!stampOf(known.path, now) || !(now == known))
            return false;
    }
    return true;
}

// The lock is held through the load, so callers arriving meanwhile wait and then share its result.
// Snapshots handed out earlier stay valid for their holders.
std::shared_ptr<const TrustAnchors::Snapshot> TrustAnchors::current() {
    MutexLock lock(mutex_);
    if (unchangedUnderLock())
        return snapshot_;

    // The watch before the stamps, and the stamps before the load: a change while loading
    // shows as a change next time.
    watchUnderLock();
    lastFullLook_ = std::chrono::steady_clock::now();
    stamps_.clear();
    FileStamp folder;
    if (stampOf(directory_, folder)) {
        stamps_.push_back(folder);
        if (DIR* stream = ::opendir(directory_.c_str())) {
            while (const dirent* entry = ::readdir(stream)) {
                const std::string name = entry->d_name;
                FileStamp file;
                if (!name.starts_with('.') && stampOf(directory_ + "/" + name, file))
                    stamps_.push_back(file);
            }
            ::closedir(stream);
        }
    }

    auto loaded = load(directory_);
    auto snapshot = std::make_shared<Snapshot>();
    // A failed load gets a new number too, so results judged under the former set stop matching.
    // The first number is 1, which leaves 0 free for kAnyAnchors in OpenSSLCodeSigning.
    snapshot->generation = ++generation_;
    if (loaded) {
        snapshot->store = std::move(*loaded);
        lastError_.clear();
    } else if (isResourceShortage(loaded.error().code)) {
        // Without stamps, unchangedUnderLock() says no next time, so a passing shortage is not
        // kept as a verdict.
        snapshot->undecided = true;
        stamps_.clear();
    } else if (loaded.error().message != lastError_) {
        lastError_ = loaded.error().message;
        // A missing folder is the normal state of an unsigned install; only a refused one
        // is worth a line.
        if (loaded.error().code == EPERM || loaded.error().code == ELOOP) {
            const std::string line = "qvd: " + loaded.error().message + "; nothing is trusted";
            if (report_)
                report_(line);
            else
                std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    snapshot_ = std::move(snapshot);
    return snapshot_;
}

}  // namespace platform
