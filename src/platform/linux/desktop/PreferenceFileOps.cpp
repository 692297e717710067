/*
 * Wraps the POSIX calls behind a preference write, turning each failure into a SysError that names
 * the step. Opens share openRetrying(), and calls that answer 0 or -1 share status(). The class
 * keeps no state: the caller picks the order of steps and owns the descriptors, which
 * openExclusive() hands over as a UniqueFd and write(), fsync() and close() take as plain numbers.
 */
#include "platform/linux/desktop/PreferenceFileOps.h"

#include "platform/linux/sys/Directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

SysStatus status(int rc, const char* what, const std::string& path) {
    if (rc < 0)
        return SysError::fromErrno(std::string(what) + " " + path);
    return {};
}

// An open interrupted by a signal is tried again here, so callers never see EINTR from it.
SysResult<UniqueFd> openRetrying(const std::string& path, int flags, mode_t mode,
                                 const char* what) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return SysError::fromErrno(std::string(what) + " " + path);
    return UniqueFd(fd);
}

}  // namespace

SysStatus PreferenceFileOps::makeDirectories(const std::string& dir, mode_t mode) {
    return platform::makeDirectories(dir, mode);
}

// O_EXCL fails on a name that already exists, even a dangling link, so two writers cannot end up
// sharing one temporary file.
SysResult<UniqueFd> PreferenceFileOps::openExclusive(const std::string& path, mode_t mode) {
    return openRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode,
                        "create");
}

SysResult<size_t> PreferenceFileOps::write(int fd, const char* data, size_t size) {
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return SysError::fromErrno("write preferences");
    return static_cast<size_t>(n);
}

SysStatus PreferenceFileOps::fsync(int fd) {
    return status(::fsync(fd), "flush", "preferences");
}

// Not retried on EINTR: Linux has already released the descriptor by then, and a second close
// could hit one another thread just opened under the same number.
SysStatus PreferenceFileOps::close(int fd) {
    return status(::close(fd), "close", "preferences");
}

SysStatus PreferenceFileOps::rename(const std::string& from, const std::string& to) {
    return status(::rename(from.c_str(), to.c_str()), "rename", from);
}

// A rename changes the directory rather than the file, so it is the directory that has to be
// flushed to make the new name last.
SysStatus PreferenceFileOps::fsyncDirectory(const std::string& dir) {
    SysResult<UniqueFd> fd = openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, "open");
    if (!fd)
        return fd.error();
    return status(::fsync(fd->get()), "flush directory", dir);
}

SysStatus PreferenceFileOps::unlink(const std::string& path) {
    return status(::unlink(path.c_str()), "remove", path);
}

SysStatus PreferenceFileOps::removeDirectory(const std::string& dir) {
    return status(::rmdir(dir.c_str()), "remove directory", dir);
}

SysResult<std::string> PreferenceFileOps::readFile(const std::string& path, size_t maxBytes) {
    // Never wait on what is not a file: O_NONBLOCK opens a FIFO at once, O_NOFOLLOW refuses
    // a link to somewhere else, and only a regular file of a sane size is read.
    SysResult<UniqueFd> fd =
        openRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0, "open");
    if (!fd)
        return fd.error();
    struct stat st {};
    // Asked of the open descriptor, not the path, so the checks hold for the very file that is
    // read below.
    if (::fstat(fd->get(), &st) != 0)
        return SysError::fromErrno("inspect " + path);
    if (!S_ISREG(st.st_mode))
        return SysError{EINVAL, path + " is not a regular file"};
    if (static_cast<size_t>(st.st_size) > maxBytes)
        return SysError{EFBIG, "read " + path};
    std::string contents;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return SysError::fromErrno("read " + path);
        if (n == 0)
            return contents;
        // The size is checked again because the file may grow after fstat. With a limit of 10000,
        // chunks of 4096, 4096 and 1808 bytes pass, as exactly maxBytes is allowed; one byte more
        // fails.
        if (contents.size() + static_cast<size_t>(n) > maxBytes)
            return SysError{EFBIG, "read " + path};
        contents.append(buffer, static_cast<size_t>(n));
    }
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

// Signal 0 only tests for the process. EPERM means it exists under another user, so only ESRCH
// counts as gone. Zero and negative pids would address process groups, hence the first test.
bool PreferenceFileOps::processIsGone(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

pid_t PreferenceFileOps::currentProcessId() {
    return ::getpid();
}

}  // namespace platform
