#pragma once

// The file operations a preference write is made of, one virtual call per step, so tests can
// fail or crash a write between any two of them. The base class does the real POSIX calls.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

class PreferenceFileOps {
  public:
    virtual ~PreferenceFileOps() = default;

    // mkdir -p with `mode` for the directories it creates.
    [[nodiscard]] virtual SysStatus makeDirectories(const std::string& dir, mode_t mode);
    // O_WRONLY | O_CREAT | O_EXCL; fails with EEXIST when the name is taken.
    [[nodiscard]] virtual SysResult<UniqueFd> openExclusive(const std::string& path, mode_t mode);
    // One write(2); answers the bytes written, and the caller loops over short writes.
    [[nodiscard]] virtual SysResult<size_t> write(int fd, const char* data, size_t size);
    [[nodiscard]] virtual SysStatus fsync(int fd);
    // Closes `fd` whatever it answers; a failure may mean the data did not reach the disk.
    [[nodiscard]] virtual SysStatus close(int fd);
    [[nodiscard]] virtual SysStatus rename(const std::string& from, const std::string& to);
    [[nodiscard]] virtual SysStatus fsyncDirectory(const std::string& dir);
    [[nodiscard]] virtual SysStatus unlink(const std::string& path);
    [[nodiscard]] virtual SysStatus removeDirectory(const std::string& dir);
    // The whole file, up to `maxBytes` (a longer file fails with EFBIG); ENOENT when missing.
    // Anything but a regular file (a FIFO, a device, a folder, a symbolic link) fails at once
    // without being read or waited on.
    [[nodiscard]] virtual SysResult<std::string> readFile(const std::string& path, size_t maxBytes);
    // Names in `dir` (no "." / ".."); empty when it cannot be read.
    virtual std::vector<std::string> listDirectory(const std::string& dir);
    // True only when the process is known to be gone (kill(pid, 0) fails with ESRCH).
    virtual bool processIsGone(pid_t pid);
    virtual pid_t currentProcessId();
};

}  // namespace platform
