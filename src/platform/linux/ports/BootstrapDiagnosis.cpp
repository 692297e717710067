/*
 * Looks for what stops a registration, one cause after another: descriptors, the folder, the
 * socket path's length, the lock's holder and last the opening of the lock file. The first that
 * fails supplies the sentence, and an empty string means none did. The folder is chosen in the
 * same order as in bootstrapDirectory, so the two must change together or the answer will describe
 * the wrong folder.
 */
#include "platform/linux/ports/BootstrapDiagnosis.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/sys/UniqueFd.h"

namespace platform {
namespace {

std::string octal(unsigned mode) {
    char buffer[8];
    // The mask leaves at most four octal digits, so the buffer is large enough; 040755 prints as
    // 0755.
    std::snprintf(buffer, sizeof buffer, "%04o", mode & 07777u);
    return buffer;
}

// The folder the name lives in, as the port layer picks it, and where that came from.
std::string chosenDirectory(const std::optional<std::string>& override, std::string& from) {
    if (override) {
        from = "the configured service folder";
        return *override;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        from = "$XDG_RUNTIME_DIR";
        return runtime;
    }
    from = "the fallback service folder";
    return "/tmp/qvd-" + std::to_string(::geteuid());
}

std::string folderProblem(const std::string& dir, const std::string& from) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and the next test could never match.
    if (::lstat(dir.c_str(), &st) != 0)
        return from + " " + dir + " cannot be used: " + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return from + " " + dir + " is a symbolic link, which is refused";
    if (!S_ISDIR(st.st_mode))
        return from + " " + dir + " is not a folder";
    if (st.st_uid != ::geteuid()) {
        return from + " " + dir + " belongs to uid " + std::to_string(st.st_uid) +
               ", not to this user (uid " + std::to_string(::geteuid()) + ")";
    }
    // 0750 & 077 leaves 050 and is refused; 0700 leaves 0 and passes.
    if ((st.st_mode & 077) != 0) {
        return from + " " + dir + " is open to group or others (mode " + octal(st.st_mode) +
               "); it must be 0700";
    }
    return {};
}

}  // namespace

// Matches by device and inode, since /proc/locks gives no paths. A file that stat cannot reach
// counts as unheld.
int flockHolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind;
        // The arrow shifts the other fields by one, so the kind is read again. Waiters are listed
        // after the lock they wait for, so the holder's line matches first.
        if (kind == "->")  // a waiter
            fields >> kind;
        fields >> mode >> access >> pid >> where;
        if (kind != "FLOCK")
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // Device numbers are hexadecimal and the inode is decimal: fd:01:5678 gives major 253,
        // minor 1, inode 5678.
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev))
            return std::atoi(pid.c_str());
    }
    return 0;
}

std::string describeRegistrationFailure(const std::optional<std::string>& namespaceDirectory,
                                        const std::string& serviceName) {
    {
        // Tried first, because later steps open files too and a shortage would mislead them. The
        // block closes the probe before they run.
        UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!probe && (errno == EMFILE || errno == ENFILE)) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            return errno == ENFILE ? std::string("the system is out of file descriptors")
                                   : "this process is out of file descriptors (limit " +
                                         std::to_string(limit.rlim_cur) + ")";
        }
    }
    std::string from;
    std::string dir = chosenDirectory(namespaceDirectory, from);
    // With a trailing slash lstat would follow a final link and hide it from the check. A lone /
    // is kept.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (std::string problem = folderProblem(dir, from); !problem.empty())
        return problem;
    const std::string socketPath = dir + "/" + serviceName + ".sock";
    // An equal length is refused too, as the terminating zero needs a byte: of 108 bytes, 107 are
    // usable.
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        return "the socket path " + socketPath + " is " + std::to_string(socketPath.size()) +
               " bytes, longer than the " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
               " a socket address holds";
    }
    const std::string lockPath = dir + "/" + serviceName + ".lock";
    if (const int holder = flockHolder(lockPath); holder > 0) {
        return holder == ::getpid()
                   ? "the service name is already held by this process (" + lockPath + ")"
                   : "the service name is held by pid " + std::to_string(holder) + " (" + lockPath +
                         ")";
    }
    // Reached when no holder was seen. O_NOFOLLOW makes a symbolic link at this path fail, and the
    // error is reported.
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return "the lock file " + lockPath + " cannot be opened: " + std::strerror(errno);
    return {};
}

}  // namespace platform
