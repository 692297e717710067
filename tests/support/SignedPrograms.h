#pragma once

// Signing copies of test programs and running them as peers whose identity is checked.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/AuditToken.h"
#include "platform/linux/codesign/CodeSignature.h"
#include "platform/linux/codesign/FileDigest.h"
#include "platform/linux/sys/ProcFacts.h"
#include "support/TestCertificateAuthority.h"

extern char** environ;

namespace testsupport {

// Writes `<path>.sig` for the file as it is now; false when it could not.
inline bool signFile(const std::string& path, const std::string& identifier,
                     const SigningIdentity& identity, const std::string& chain = {}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto manifest = platform::FileDigest::manifest(fd, identifier);
    ::close(fd);
    if (!manifest)
        return false;
    std::string error;
    auto der = platform::CodeSignature::sign(*manifest, identity.certPath,
                                             identity.keyPath, chain, error);
    if (!der)
        return false;
    // A new file renamed into place, as qvd-codesign writes it.
    const std::string signature = path + platform::CodeSignature::kFileSuffix;
    {
        std::ofstream out(signature + ".new", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(der->data()),
                  static_cast<std::streamsize>(der->size()));
        if (!out)
            return false;
    }
    return ::rename((signature + ".new").c_str(), signature.c_str()) == 0;
}

// The process start time in clock ticks, as the transport reads it.
inline std::optional<uint64_t> processStartTime(pid_t pid) {
    auto facts = platform::ProcFacts::open(pid);
    if (!facts)
        return std::nullopt;
    auto stat = facts->stat();
    if (!stat)
        return std::nullopt;
    return stat->startTime;
}

// The audit token the transport would give for a live process.
inline platform::AuditToken tokenFor(pid_t pid) {
    platform::AuditToken token{};
    token[platform::kAuditTokenPidWord] = static_cast<uint32_t>(pid);
    if (auto started = processStartTime(pid))
        token[platform::kAuditTokenStartTimeWord] = static_cast<uint32_t>(*started);
    return token;
}

// A running copy of a test program (started with one argument), killed and reaped at the
// end; `asUser` runs it as another user (root only).
class RunningProgram {
  public:
    explicit RunningProgram(const std::string& program, const std::string& argument = "30",
                            std::optional<uid_t> asUser = {}) {
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                        nullptr};
        if (asUser) {
            pid_ = ::fork();
            if (pid_ == 0) {
                if (::setgid(*asUser) != 0 || ::setuid(*asUser) != 0)
                    ::_exit(126);
                ::execv(program.c_str(), argv);
                ::_exit(127);
            }
        } else if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        // Wait until the child runs the program, not the test binary it was forked from.
        const std::string expected = std::filesystem::weakly_canonical(program).string();
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            std::error_code error;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error)
                    .string() == expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~RunningProgram() { stop(); }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }
    platform::AuditToken token() const { return tokenFor(pid_); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace testsupport
