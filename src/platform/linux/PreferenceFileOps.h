#pragma once

// The file operations a preference write is made of, one virtual call per step, so tests can
// fail or crash a write between any two of them. The base class does the real POSIX calls;
// each answers 0 (or a descriptor / byte count) on success and -errno on failure.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class PreferenceFileOps {
  public:
    virtual ~PreferenceFileOps() = default;

    // mkdir -p with `mode` for the directories it creates.
    virtual int makeDirectories(const std::string& dir, mode_t mode);
    // O_WRONLY | O_CREAT | O_EXCL: a descriptor, or -EEXIST when the name is taken.
    virtual int openExclusive(const std::string& path, mode_t mode);
    // One write(2); the caller loops over short writes.
    virtual ssize_t write(int fd, const char* data, size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const std::string& from, const std::string& to);
    virtual int fsyncDirectory(const std::string& dir);
    virtual int unlink(const std::string& path);
    virtual int removeDirectory(const std::string& dir);
    // The whole file, up to `maxBytes` (a longer file fails with -EFBIG); -ENOENT when missing.
    // Anything but a regular file (a FIFO, a device, a folder, a symbolic link) fails at once
    // without being read or waited on.
    virtual int readFile(const std::string& path, size_t maxBytes, std::string& contents);
    // Names in `dir` (no "." / ".."); empty when it cannot be read.
    virtual std::vector<std::string> listDirectory(const std::string& dir);
    // True only when the process is known to be gone (kill(pid, 0) fails with ESRCH).
    virtual bool processIsGone(pid_t pid);
    virtual pid_t currentProcessId();
};

}  // namespace platform
