#pragma once

// bench/IpcStressServer started from a benchmark: the port server signed as the helper
// (real signature checks) and the raw SOCK_SEQPACKET floor beside it. The server serves
// until its standard input closes; stop() closes it and waits, then kills if need be.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace bench {

// Waits up to two seconds for `pid` to end after it was asked to, then kills it; reaped
// either way, and -1 from then on.
inline void waitOrKill(pid_t& pid) {
    if (pid <= 0)
        return;
    int status;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

struct StressServer {
    pid_t pid = -1;
    int input = -1;

    // Runs `program SERVICE RAW-PATH` in this process's environment; pid -1 when it did
    // not say "ready" within ten seconds.
    static StressServer start(const std::string& program, const std::string& service,
                              const std::string& rawPath) {
        StressServer server;
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return server;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return server;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string p = program, name = service, raw = rawPath;
        char* argv[] = {p.data(), name.data(), raw.data(), nullptr};
        if (::posix_spawn(&server.pid, argv[0], &actions, nullptr, argv, environ) != 0)
            server.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        server.input = in[1];
        char line[16] = {};
        pollfd pf{out[0], POLLIN, 0};
        if (server.pid < 0 || ::poll(&pf, 1, 10000) != 1 ||
            ::read(out[0], line, sizeof line - 1) <= 0 || std::strncmp(line, "ready", 5) != 0) {
            std::fprintf(stderr, "the stress server did not start\n");
            server.stop();
        }
        ::close(out[0]);
        return server;
    }

    void stop() {
        if (input >= 0) {
            ::close(input);
            input = -1;
        }
        waitOrKill(pid);
    }
};

}  // namespace bench
