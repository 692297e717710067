/*
 * Carries out the single steps of a preference write, and the reads and lookups around it, as
 * direct POSIX calls. Results share one convention: failures come back as negative errno values,
 * so callers never consult errno. Opening a file, reading and writing are repeated when a signal
 * interrupts them; the other calls are made once. Nothing is kept between calls, and a descriptor
 * from openExclusive belongs to the caller until it is passed to close.
 */
#include "platform/linux/PreferenceFileOps.h"

#include "platform/linux/Directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// errno must still be that of the call whose value is passed in, so call this directly on the
// result. Values of 0 and above, such as descriptors, pass through unchanged.
int result(int rc) {
    return rc < 0 ? -errno : rc;
}

}  // namespace

int PreferenceFileOps::makeDirectories(const std::string& dir, mode_t mode) {
    const SysStatus made = platform::makeDirectories(dir, mode);
    return made ? 0 : -made.error().code;
}

// With O_EXCL an existing name fails, even a dangling symbolic link, so success means this call
// created the file.
int PreferenceFileOps::openExclusive(const std::string& path, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return result(fd);
}

ssize_t PreferenceFileOps::write(int fd, const char* data, size_t size) {
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
}

int PreferenceFileOps::fsync(int fd) {
    return result(::fsync(fd));
}

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// one just opened by another thread.
int PreferenceFileOps::close(int fd) {
    return result(::close(fd));
}

// An existing target is replaced in one step, so readers see either the old file or the new one.
int PreferenceFileOps::rename(const std::string& from, const std::string& to) {
    return result(::rename(from.c_str(), to.c_str()));
}

// Flushes the directory's entries; syncing a file alone does not make its new name survive a
// crash.
int PreferenceFileOps::fsyncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // errno is saved before close, which could overwrite it.
    int rc = ::fsync(fd) == 0 ? 0 : -errno;
    ::close(fd);
    return rc;
}

int PreferenceFileOps::unlink(const std::string& path) {
    return result(::unlink(path.c_str()));
}

// Fails on a directory that still has entries.
int PreferenceFileOps::removeDirectory(const std::string& dir) {
    return result(::rmdir(dir.c_str()));
}

int PreferenceFileOps::readFile(const std::string& path, size_t maxBytes, std::string& contents) {
    contents.clear();
    int fd;
    // Never wait on what is not a file: O_NONBLOCK opens a FIFO at once, O_NOFOLLOW refuses
    // a link to somewhere else, and only a regular file of a sane size is read.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > maxBytes) {
        // Picks the error: a regular file over maxBytes gives -EFBIG, a FIFO or directory -EINVAL.
        // A symbolic link never gets here, as the open refuses it.
        const int rc = ::fstat(fd, &st) != 0 ? -errno : S_ISREG(st.st_mode) ? -EFBIG : -EINVAL;
        ::close(fd);
        return rc;
    }
    char buffer[4096];
    int rc = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = -errno;
            break;
        }
        if (n == 0)
            break;
        // The size is checked again because the file may grow after fstat. With maxBytes 5000,
        // reads of 4096 and 904 fit, while 4096 and 905 fail.
        if (contents.size() + static_cast<size_t>(n) > maxBytes) {
            rc = -EFBIG;
            break;
        }
        contents.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // A failure midway must not leave the caller with part of a file.
    if (rc != 0)
        contents.clear();
    return rc;
}

std::vector<std::string> PreferenceFileOps::listDirectory(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent* entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    ::closedir(d);
    return names;
}

// Signal 0 only probes. EPERM means the process exists but belongs to someone else, so it counts
// as alive. Zero and negative ids address process groups and are answered false.
bool PreferenceFileOps::processIsGone(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

pid_t PreferenceFileOps::currentProcessId() {
    return ::getpid();
}

}  // namespace platform
