#pragma once

// Runs a program for a test: no shell, an argv vector, optional extra environment and
// standard-input text, and a time bound after which the child's whole process group is
// killed. Everything the child needs is prepared before fork(), so the child only makes
// async-signal-safe calls before exec.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

struct ProcessResult {
    bool started = false;   // false when the program could not be executed
    int startErrno = 0;     // errno of the failed exec or fork
    bool timedOut = false;  // the time bound passed and the process group was killed
    int exitCode = -1;      // exit status when the process exited normally, else -1
    int termSignal = 0;     // the signal that ended it, else 0
    std::string out;
    std::string err;

    bool exited() const { return started && termSignal == 0 && exitCode >= 0; }
};

struct RunOptions {
    // Set (or replace) these variables in the child's environment.
    std::vector<std::pair<std::string, std::string>> extraEnv;
    // Remove these variables from the child's environment.
    std::vector<std::string> unsetEnv;
    // Text written to the child's standard input, which is then closed; /dev/null when absent.
    std::optional<std::string> stdinText;
    std::optional<std::string> workingDirectory;
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
    // After the child exits, how long to keep reading output that descendants still hold open.
    std::chrono::milliseconds drainAfterExit{std::chrono::milliseconds(200)};
    // After the child exits, kill what is left of its process group (background children).
    bool killGroupAfterExit = true;
};

namespace detail {

inline void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

inline bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

inline std::string resolveProgram(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos)
        return name;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : env) {
        if (entry.rfind("PATH=", 0) == 0)
            path = entry.substr(5);
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return name;
}

inline std::vector<std::string> buildEnvironment(const RunOptions& options) {
    std::vector<std::string> env;
    auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    auto overridden = [&](const std::string& key) {
        for (const auto& k : options.unsetEnv)
            if (k == key)
                return true;
        for (const auto& kv : options.extraEnv)
            if (kv.first == key)
                return true;
        return false;
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        if (!overridden(keyOf(entry)))
            env.push_back(std::move(entry));
    }
    for (const auto& kv : options.extraEnv)
        env.push_back(kv.first + "=" + kv.second);
    return env;
}

// Writes while SIGPIPE is blocked for this thread, and swallows a SIGPIPE that the write raised,
// so a child that closes its stdin early cannot kill the test process.
inline ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    ssize_t n = ::write(fd, data, size);
    int savedErrno = errno;
    if (n < 0 && savedErrno == EPIPE) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = savedErrno;
    return n;
}

// In a forked child (async-signal-safe calls only): its own process group, so a timeout
// can kill everything it started, and the signal state a fresh program expects.
inline void resetForkedChild() {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
}

// In a forked child: reports errno through `reportFd` and exits 127.
[[noreturn]] inline void reportChildFailure(int reportFd) {
    int e = errno;
    (void)!::write(reportFd, &e, sizeof e);
    ::_exit(127);
}

}  // namespace detail

inline ProcessResult runProcess(const std::vector<std::string>& argv,
                                const RunOptions& options = {}) {
    using Clock = std::chrono::steady_clock;
    ProcessResult result;
    if (argv.empty()) {
        result.startErrno = EINVAL;
        return result;
    }

    // Everything the child touches is built here, before fork.
    std::vector<std::string> env = detail::buildEnvironment(options);
    std::string program = detail::resolveProgram(argv[0], env);
    std::vector<char*> argvPtrs;
    for (const auto& a : argv)
        argvPtrs.push_back(const_cast<char*>(a.c_str()));
    argvPtrs.push_back(nullptr);
    std::vector<char*> envPtrs;
    for (auto& e : env)
        envPtrs.push_back(e.data());
    envPtrs.push_back(nullptr);
    const char* workDir = options.workingDirectory ? options.workingDirectory->c_str() : nullptr;

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
    int devNull = -1;
    auto closeAll = [&] {
        for (int* p : {outPipe, errPipe, inPipe, execPipe}) {
            detail::closeFd(p[0]);
            detail::closeFd(p[1]);
        }
        detail::closeFd(devNull);
    };
    bool ok = ::pipe2(outPipe, O_CLOEXEC) == 0 && ::pipe2(errPipe, O_CLOEXEC) == 0 &&
              ::pipe2(execPipe, O_CLOEXEC) == 0;
    if (ok) {
        if (options.stdinText) {
            ok = ::pipe2(inPipe, O_CLOEXEC) == 0;
        } else {
            devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ok = devNull >= 0;
        }
    }
    if (!ok) {
        result.startErrno = errno;
        closeAll();
        return result;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        result.startErrno = errno;
        closeAll();
        return result;
    }
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        detail::resetForkedChild();
        int inFd = options.stdinText ? inPipe[0] : devNull;
        if (::dup2(inFd, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0 ||
            (workDir != nullptr && ::chdir(workDir) != 0)) {
            detail::reportChildFailure(execPipe[1]);
        }
        ::execve(program.c_str(), argvPtrs.data(), envPtrs.data());
        detail::reportChildFailure(execPipe[1]);
    }

    ::setpgid(pid, pid);  // also done by the child; whichever runs first wins the race
    detail::closeFd(outPipe[1]);
    detail::closeFd(errPipe[1]);
    detail::closeFd(execPipe[1]);
    detail::closeFd(inPipe[0]);
    detail::closeFd(devNull);

    // The exec pipe closes on a successful exec; data on it is the child's errno.
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(execPipe[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    detail::closeFd(execPipe[0]);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        result.startErrno = childErrno;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        closeAll();
        return result;
    }
    result.started = true;
    // Readable once the child exits, so its exit wakes the poll below (absent on old kernels).
    int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    detail::setNonBlocking(outPipe[0]);
    detail::setNonBlocking(errPipe[0]);
    size_t stdinWritten = 0;
    if (inPipe[1] >= 0) {
        detail::setNonBlocking(inPipe[1]);
        if (options.stdinText->empty())
            detail::closeFd(inPipe[1]);
    }

    const auto deadline = Clock::now() + options.timeout;
    std::optional<Clock::time_point> drainDeadline;
    bool reaped = false;
    int status = 0;
    char buffer[16384];

    while (true) {
        if (!reaped) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                reaped = true;
                drainDeadline = Clock::now() + options.drainAfterExit;
                detail::closeFd(inPipe[1]);
            }
        }
        if (outPipe[0] < 0 && errPipe[0] < 0 && reaped)
            break;
        auto now = Clock::now();
        if (reaped && now >= *drainDeadline)
            break;
        if (!reaped && now >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
            result.timedOut = true;
            break;
        }

        pollfd fds[4];
        int count = 0;
        if (!reaped && pidFd >= 0)
            fds[count++] = {pidFd, POLLIN, 0};
        for (int fd : {outPipe[0], errPipe[0]}) {
            if (fd >= 0)
                fds[count++] = {fd, POLLIN, 0};
        }
        if (inPipe[1] >= 0)
            fds[count++] = {inPipe[1], POLLOUT, 0};
        // Without a pidfd, short slices notice the child's exit while descendants hold the pipes.
        auto limit = reaped ? *drainDeadline : deadline;
        auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1;
        int sliceMs = static_cast<int>(std::min<long long>(remaining, pidFd >= 0 ? 1000 : 5));
        if (count == 0) {
            ::poll(nullptr, 0, sliceMs);
            continue;
        }
        int ready = ::poll(fds, static_cast<nfds_t>(count), sliceMs);
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < count && ready > 0; ++i) {
            if (fds[i].revents == 0)
                continue;
            int fd = fds[i].fd;
            if (fd == pidFd)
                continue;  // reaped at the top of the loop
            if (fd == inPipe[1]) {
                const std::string& text = *options.stdinText;
                ssize_t w = detail::writeNoSigpipe(fd, text.data() + stdinWritten,
                                                   text.size() - stdinWritten);
                if (w > 0)
                    stdinWritten += static_cast<size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdinWritten == text.size())
                    detail::closeFd(inPipe[1]);
                continue;
            }
            std::string& sink = fd == outPipe[0] ? result.out : result.err;
            ssize_t r = ::read(fd, buffer, sizeof buffer);
            if (r > 0) {
                sink.append(buffer, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                detail::closeFd(fd == outPipe[0] ? outPipe[0] : errPipe[0]);
            }
        }
    }

    // Whatever is left in the pipes after a kill is still worth reporting.
    for (int* fd : {&outPipe[0], &errPipe[0]}) {
        if (*fd < 0)
            continue;
        std::string& sink = fd == &outPipe[0] ? result.out : result.err;
        ssize_t r;
        while ((r = ::read(*fd, buffer, sizeof buffer)) > 0)
            sink.append(buffer, size_t(r));
    }
    closeAll();
    detail::closeFd(pidFd);
    // The group id cannot be reused while any member lives, so this reaches only our own.
    if (options.killGroupAfterExit && !result.timedOut)
        ::kill(-pid, SIGKILL);

    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    return result;
}

}  // namespace testsupport
