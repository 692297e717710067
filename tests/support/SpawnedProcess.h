#pragma once

// A program a test keeps running while it talks to it: standard input from a pipe (or
// /dev/null), standard output read line by line with a time bound (or sent to a file),
// standard error to a file. The child leads its own process group; destroying the object
// kills that group and reaps the child, so nothing outlives the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/RunProcess.h"

namespace testsupport {

struct SpawnOptions {
    std::vector<std::pair<std::string, std::string>> extraEnv;
    std::vector<std::string> unsetEnv;
    // A pipe the test writes to; /dev/null otherwise.
    bool pipeStdin = false;
    // Standard output goes to this file instead of a pipe when set.
    std::optional<std::string> stdoutPath;
    // Standard error goes to this file; /dev/null when unset.
    std::optional<std::string> stderrPath;
};

class SpawnedProcess {
  public:
    using Clock = std::chrono::steady_clock;

    // Null when the program could not be started.
    static std::unique_ptr<SpawnedProcess> start(const std::vector<std::string>& argv,
                                                 const SpawnOptions& options = {}) {
        if (argv.empty())
            return nullptr;
        RunOptions runOptions;
        runOptions.extraEnv = options.extraEnv;
        runOptions.unsetEnv = options.unsetEnv;
        std::vector<std::string> env = detail::buildEnvironment(runOptions);
        const std::string program = detail::resolveProgram(argv[0], env);
        std::vector<char*> argvPtrs;
        for (const auto& a : argv)
            argvPtrs.push_back(const_cast<char*>(a.c_str()));
        argvPtrs.push_back(nullptr);
        std::vector<char*> envPtrs;
        for (auto& e : env)
            envPtrs.push_back(e.data());
        envPtrs.push_back(nullptr);

        // Every descriptor the child needs exists before fork.
        int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
        int inFd = -1, outFd = -1, errFd = -1;
        auto closeAll = [&] {
            for (int* p : {inPipe, outPipe, execPipe}) {
                detail::closeFd(p[0]);
                detail::closeFd(p[1]);
            }
            detail::closeFd(inFd);
            detail::closeFd(outFd);
            detail::closeFd(errFd);
        };
        bool ok = ::pipe2(execPipe, O_CLOEXEC) == 0;
        if (ok && options.pipeStdin) {
            ok = ::pipe2(inPipe, O_CLOEXEC) == 0;
            inFd = ::fcntl(inPipe[0], F_DUPFD_CLOEXEC, 0);
        } else if (ok) {
            inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        if (ok && options.stdoutPath) {
            outFd =
                ::open(options.stdoutPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        } else if (ok) {
            ok = ::pipe2(outPipe, O_CLOEXEC) == 0;
            outFd = ::fcntl(outPipe[1], F_DUPFD_CLOEXEC, 0);
        }
        errFd = options.stderrPath ? ::open(options.stderrPath->c_str(),
                                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                                   : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (!ok || inFd < 0 || outFd < 0 || errFd < 0) {
            closeAll();
            return nullptr;
        }

        const pid_t pid = ::fork();
        if (pid < 0) {
            closeAll();
            return nullptr;
        }
        if (pid == 0) {
            // Child: async-signal-safe calls only.
            detail::resetForkedChild();
            if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0)
                detail::reportChildFailure(execPipe[1]);
            ::execve(program.c_str(), argvPtrs.data(), envPtrs.data());
            detail::reportChildFailure(execPipe[1]);
        }
        ::setpgid(pid, pid);
        detail::closeFd(execPipe[1]);
        int childErrno = 0;
        ssize_t n;
        do {
            n = ::read(execPipe[0], &childErrno, sizeof childErrno);
        } while (n < 0 && errno == EINTR);
        auto process = std::unique_ptr<SpawnedProcess>(new SpawnedProcess(pid));
        if (n == static_cast<ssize_t>(sizeof childErrno)) {
            closeAll();
            return nullptr;  // the destructor reaps the failed child
        }
        process->stdin_ = inPipe[1];
        inPipe[1] = -1;
        process->stdout_ = outPipe[0];
        outPipe[0] = -1;
        if (process->stdout_ >= 0)
            detail::setNonBlocking(process->stdout_);
        closeAll();
        return process;
    }

    ~SpawnedProcess() {
        detail::closeFd(stdin_);
        detail::closeFd(stdout_);
        if (!status_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        } else {
            ::kill(-pid_, SIGKILL);  // what is left of its group
        }
    }

    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes `line` and a newline to standard input.
    bool writeLine(std::string_view line) {
        if (stdin_ < 0)
            return false;
        std::string text(line);
        text += '\n';
        size_t done = 0;
        while (done < text.size()) {
            ssize_t w = detail::writeNoSigpipe(stdin_, text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }

    void closeStdin() { detail::closeFd(stdin_); }

    // The next line of standard output without its newline; nothing when none came within
    // `timeout` or the output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
                std::string line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return line;
            }
            if (stdout_ < 0)
                return std::nullopt;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd{stdout_, POLLIN, 0};
            int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR)
                return std::nullopt;
            if (ready <= 0)
                continue;
            char chunk[4096];
            ssize_t r = ::read(stdout_, chunk, sizeof chunk);
            if (r > 0) {
                buffered_.append(chunk, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                detail::closeFd(stdout_);
            }
        }
    }

    bool signal(int sig) { return !status_ && ::kill(pid_, sig) == 0; }

    // The wait status once the process has ended within `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!status_) {
            int status = 0;
            pid_t w = ::waitpid(pid_, &status, WNOHANG);
            if (w == pid_) {
                status_ = status;
                break;
            }
            if (w < 0 && errno != EINTR)
                break;
            if (Clock::now() >= deadline)
                break;
            ::usleep(5000);
        }
        return status_;
    }

    bool hasExited() { return waitExit(std::chrono::milliseconds(0)).has_value(); }

  private:
    explicit SpawnedProcess(pid_t pid) : pid_(pid) {}

    pid_t pid_;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

}  // namespace testsupport
