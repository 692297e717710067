/*
 * Starts a copy of the running test binary with pipes as its stdin and stdout, and holds the code
 * that copy then runs. PeerProcess is the parent's end: it owns the pid and two pipe ends, sends
 * commands with writeLine() and picks answers out of the child's output with readLine(). In the
 * child, the disabled test takes its role from the environment, announces itself and loops on
 * stdin. A test should read that first line, "started" or "ready", before it relies on the peer.
 * Closing the child's input is what ends it; the destructor does so before it resorts to a signal.
 */
#pragma once

// A second process for IPC tests: the test binary runs itself again with one disabled
// test selected, which plays a server or a client in the same name-space directory.
// Include this header in exactly one file of a test binary.
//
// Environment of the peer:
//   QVD_PEER_ROLE       server | silent | client
//   QVD_PEER_DIR        name-space directory
//   QVD_PEER_NAME       service name
//   QVD_PEER_TRUST_PID  a pid the peer's code-signing double knows ...
//   QVD_PEER_TRUST_ID   ... as signed with this identifier by the developer team
//   QVD_PEER_SAME_TEAM  server: "1" to require the host team
//   QVD_PEER_RECEIVE_TIMEOUT  client: seconds
// Protocol: the peer prints lines starting with "@@ " on stdout; it reads commands (a
// server: "stop"; a client: one payload per line) from stdin and ends at end of input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/DisplayHelperClient.h"
#include "ipc/DisplayHelperIdentity.h"
#include "ipc/DisplayHelperPortServer.h"
#include "platform/CodeSigning.h"
#include "platform/MachPorts.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "support/TableCodeSigning.h"

extern char** environ;

namespace testsupport {

class PeerProcess {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // Returns null when a pipe or the spawn fails, with the descriptors opened so far closed
    // again. The pairs in `env` are added to the inherited environment, so {"QVD_PEER_ROLE",
    // "server"} becomes the entry QVD_PEER_ROLE=server.
    static std::unique_ptr<PeerProcess> spawn(const Env& env) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
        // write end of its own stdin, it would never see end of input and closeInput() could not
        // end it.
        if (::pipe2(in, O_CLOEXEC) != 0)
            return nullptr;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return nullptr;
        }
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e)
            envText.emplace_back(*e);
        for (auto& [k, v] : env)
            envText.push_back(k + "=" + v);
        // These pointers lead into the strings of envText, so they are taken once that vector is
        // complete: a later push_back could move the strings.
        std::vector<char*> envp;
        for (auto& s : envText)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        // The link is resolved in the child before the exec, while the child still runs this same
        // binary.
        std::string exe = "/proc/self/exe";
        // The filter selects the one test at the end of this header. Its DISABLED_ prefix keeps it
        // out of ordinary runs, so the second flag is needed to run it here.
        std::string filter = "--gtest_filter=IpcPeer.DISABLED_Run";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates on 0 and 1 do not carry the close-on-exec flag, so these two survive the
        // exec.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
        // The parent also drops the child's pipe ends now; while it held out[1], readLine() could
        // not see end of output after the peer exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // posix_spawn returns an error number instead of setting errno, so any non-zero value is a
        // failure.
        if (rc != 0) {
            ::close(in[1]);
            ::close(out[0]);
            return nullptr;
        }
        return std::unique_ptr<PeerProcess>(new PeerProcess(pid, in[1], out[0]));
    }

    // End of input lets the peer leave its loop by itself. One that is still there after 10
    // seconds is killed, and the second wait collects it so that no zombie stays.
    ~PeerProcess() {
        closeInput();
        if (!reaped_) {
            if (!waitExit(std::chrono::seconds(10))) {
                ::kill(pid_, SIGKILL);
                waitExit(std::chrono::seconds(10));
            }
        }
        ::close(output_);
    }

    pid_t pid() const { return pid_; }

    // The next "@@ " line without the prefix, or nothing at end of output or time-out.
    std::optional<std::string> readLine(
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // One deadline covers the whole call, however many unprefixed lines, such as the test
        // framework's own output, are skipped on the way.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Lines already buffered are used up before more is read. With "[ RUN ]\n@@
            // started\n@@ st" pending, the first line is dropped, "started" is returned and "@@
            // st" waits for its rest.
            for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (line.rfind("@@ ", 0) == 0)
                    return line.substr(3);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buf[4096];
            ssize_t n = ::read(output_, buf, sizeof buf);
            // Zero is end of output. A last line without its newline is not returned.
            if (n <= 0)
                return std::nullopt;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    void writeLine(const std::string& line) {
        std::string text = line + "\n";
        if (input_ >= 0)
            (void)!::write(input_, text.data(), text.size());
    }

    // May be called repeatedly: the -1 makes later calls, and writeLine(), do nothing.
    void closeInput() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }

    // Sends the signal without collecting the process; waitExit() or the destructor does that.
    void kill(int signal) { ::kill(pid_, signal); }

    // Polls every 5 ms, at least once even with a zero timeout. The exit status is dropped, and a
    // waitpid error counts as gone, since there is then no child left to wait for. After the first
    // success it returns true at once.
    bool waitExit(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!reaped_) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || r < 0) {
                reaped_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    PeerProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}

    pid_t pid_;
    int input_;
    int output_;
    bool reaped_ = false;
    // Output read from the pipe but not yet split into lines; it carries partial lines from one
    // readLine() to the next.
    std::string pending_;
};

// The fallback stands in for an unset variable; one set to an empty text yields that empty text.
inline std::string peerEnv(const char* key, const char* fallback = "") {
    const char* v = std::getenv(key);
    return v ? v : fallback;
}

// std::endl flushes, which matters because stdout is a pipe here: a buffered line would leave the
// parent waiting in readLine().
inline void peerSay(const std::string& line) {
    std::cout << "@@ " << line << std::endl;
}

// Gives the parent one text per outcome to compare. The response is dereferenced in the one case
// that carries it.
inline std::string describe(const DisplayHelperClient::ReplyResult& result) {
    switch (result.kind) {
        case DisplayHelperClient::ReplyResult::Kind::response:
            return "response " + result.response->toJSON();
        case DisplayHelperClient::ReplyResult::Kind::receiveTimedOut:
            return "timeout";
        case DisplayHelperClient::ReplyResult::Kind::unavailable:
            return "unavailable";
    }
    return "?";
}

}  // namespace testsupport

TEST(IpcPeer, DISABLED_Run) {
    using namespace testsupport;
    platform::LinuxMachPorts::Options options;
    options.namespaceDirectory = peerEnv("QVD_PEER_DIR");
    auto ports = std::make_shared<platform::LinuxMachPorts>(options);
    auto signing = std::make_shared<TableCodeSigning>();
    // Without this variable no process is entered in the table.
    if (auto trusted = peerEnv("QVD_PEER_TRUST_PID"); !trusted.empty()) {
        signing->setProcess(std::atoi(trusted.c_str()),
                            {peerEnv("QVD_PEER_TRUST_ID"), "R5M8Q2V7KJ", true});
    }
    const IpcServices ipc{ports, signing};
    const std::string role = peerEnv("QVD_PEER_ROLE");
    const std::string name = peerEnv("QVD_PEER_NAME");
    std::string line;

    if (role == "server") {
        // The reply echoes the pid the server saw for its caller: clientPid 4711 comes back as
        // leaseId "pid=4711", which the client's side can compare with its own.
        DisplayHelperPortServer server(
            ipc, name, peerEnv("QVD_PEER_SAME_TEAM") == "1", [](DisplayHelperIPC::Request request) {
                DisplayHelperIPC::Response response;
                response.ok = true;
                response.helperVersion = "peer";
                response.leaseId = "pid=" + std::to_string(request.clientPid);
                return response;
            });
        peerSay(server.start() ? "started" : "failed");
        // "stop" ends the server but not the process, so a test can look at a stopped service
        // whose process still lives.
        while (std::getline(std::cin, line)) {
            if (line == "stop") {
                server.stop();
                peerSay("stopped");
            }
        }
    } else if (role == "silent") {
        // A service that takes requests and never answers.
        auto self = ports->mach_task_self();
        platform::MachPortName bootstrap = 0, port = 0;
        ports->task_get_special_port(self, platform::TASK_BOOTSTRAP_PORT, &bootstrap);
        ports->mach_port_allocate(self, platform::MACH_PORT_RIGHT_RECEIVE, &port);
        // The receive right gets a send right under the same name, and the port is then registered
        // under the service name. Nothing here reads from it.
        ports->mach_port_insert_right(self, port, port, platform::MACH_MSG_TYPE_MAKE_SEND);
        bool ok = ports->bootstrap_register(bootstrap, name.c_str(), port) == 0;
        peerSay(ok ? "started" : "failed");
        // Holds the process, and with it the port, until the parent closes the input.
        while (std::getline(std::cin, line)) {
        }
    } else if (role == "client") {
        double receiveTimeout = std::atof(peerEnv("QVD_PEER_RECEIVE_TIMEOUT", "5").c_str());
        DisplayHelperClient client(ipc, name, 1.0, receiveTimeout);
        peerSay("ready");
        // Each input line gives exactly one answer line, in order, so the parent can pair them by
        // counting.
        while (std::getline(std::cin, line))
            peerSay(describe(client.sendPayload(line)));
    }
}
