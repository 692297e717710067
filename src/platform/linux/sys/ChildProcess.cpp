/*
 * Finds programs on the search path and starts them with posix_spawn, which takes the child's
 * descriptors, signals and process group as prepared lists instead of code run between fork and
 * exec. A plain spawn leaves the child for the caller to reap; the detached form builds on it and
 * hands the pid to a waiting thread.
 */
#include "platform/linux/sys/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform::ChildProcess {

std::optional<std::string> findExecutable(const std::string& name, const EnvironmentLookup& env) {
    // Directories usually carry execute permission too, so access alone would accept one; the
    // regular-file test rules them out.
    auto isExecutable = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(path.c_str(), X_OK) == 0;
    };
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string::npos) {
        return isExecutable(name) ? std::optional<std::string>(name) : std::nullopt;
    }
    const std::string path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    // With "/a:/b" (size 5) the entries start at 0 and 3; the next start is 6, past the size,
    // which ends the loop.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        // Empty entries would mean the current directory; never search it.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = dir + "/" + name;
            if (isExecutable(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

SysResult<pid_t> spawn(const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<std::string> argvStorage;
    argvStorage.reserve(arguments.size() + 1);
    argvStorage.push_back(path);
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    // Pointers are taken only once the strings are all in place: growing argvStorage could move
    // them and leave argv dangling.
    std::vector<char*> argv;
    for (auto& a : argvStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    // Comes after the opens, and starts at 3 so that the three null-device streams survive.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so these are put back to their defaults
    // explicitly.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group, so a Ctrl-C in our terminal is not sent to it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so rc is used below and not errno. The child
    // inherits our environment.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return SysError{rc, "start " + path};
    }
    return pid;
}

bool spawnDetached(const std::string& path, const std::vector<std::string>& arguments) {
    const SysResult<pid_t> started = spawn(path, arguments);
    if (!started)
        return false;
    // Without a wait the ended child would remain a zombie. The pid is captured by value because
    // the thread outlives this call.
    std::thread([pid = started.value()] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace platform::ChildProcess
