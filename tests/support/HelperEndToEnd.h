#pragma once

// The base of the end-to-end tests: the real helper quelna-vd and qvdctl as its hosts, as
// separate processes in a scratch home of the test's own (ScratchHome). Both programs are
// copies signed with a signing identity made for the test, and the helper trusts only its
// anchor, so its search for other running hosts never finds the clients of tests running
// beside it. Every process started here is stopped by its process group when the test
// ends, and nothing may appear on their standard error but the helper's line naming its
// display backend.
//
// A test class derives from it and calls prepare() from its SetUp with the environment that
// chooses the backend and the line the helper says about it.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/DisplayHelperIPC.h"
#include "support/DevSigning.h"
#include "support/RunProcess.h"
#include "support/ScratchHome.h"
#include "support/SpawnedProcess.h"
#include "support/TestCertificateAuthority.h"

namespace testsupport {

class HelperEndToEnd : public ::testing::Test {
  protected:
    using Environment = std::vector<std::pair<std::string, std::string>>;
    // Generous for the sanitizer builds; the polls end as soon as the condition holds.
    static constexpr std::chrono::seconds kStartBound{30};
    static constexpr std::chrono::seconds kReplyBound{20};

    // Signed copies of both programs in bin/, the anchor that alone is trusted in anchors/,
    // and logs/ for what the processes write. `backend` is added to every process's
    // environment; `backendLine` is what the helper says on standard error about it.
    void prepare(const Environment& backend, const std::string& backendLine) {
        ASSERT_TRUE(home_.ready()) << "no scratch home";
        backend_ = backend;
        backendLine_ = backendLine;
        for (const char* dir : {"bin", "anchors", "signing", "logs"})
            std::filesystem::create_directories(root() + "/" + dir);
        for (const char* program : {"quelna-vd", "qvdctl"}) {
            ASSERT_TRUE(std::filesystem::exists(std::string(QVD_BIN_DIR) + "/" + program))
                << program << " is not built";
            std::filesystem::copy_file(std::string(QVD_BIN_DIR) + "/" + program,
                                       root() + "/bin/" + program);
        }
        ASSERT_TRUE(std::filesystem::exists(kCodesignTool)) << "qvd-codesign is not built";
        auto authority = TestCertificateAuthority::create(root() + "/signing/anchor");
        std::filesystem::copy_file(authority.identity().certPath, root() + "/anchors/anchor.pem");
        auto team =
            authority.issue(root() + "/signing/team", {.organizationalUnits = {kDevTeamIdentifier}});
        sign("quelna-vd", std::string(DisplayHelperIPC::companionBundleIdentifier), team);
        sign("qvdctl", "me.vorlend.app.quelna", team);
    }

    void TearDown() override {
        processes_.clear();  // kills every process group this test started
        for (const auto& [path, isHelper] : checkedLogs_) {
            std::ifstream in(path);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            EXPECT_EQ(text, isHelper ? backendLine_ : "") << path;
        }
    }

    const std::string& root() const { return home_.root(); }
    const ScratchHome& home() const { return home_; }
    std::string runtimeDir() const { return home_.runtime(); }
    std::string helperPath() const { return root() + "/bin/quelna-vd"; }
    std::string qvdctlPath() const { return root() + "/bin/qvdctl"; }
    std::string logPath(const std::string& name) const { return root() + "/logs/" + name; }

    // What every process here runs with.
    Environment environment() const {
        Environment env = home_.environment();
        env.emplace_back("QVD_TRUST_ANCHORS", root() + "/anchors");
        return testsupport::environmentWith(std::move(env), backend_);
    }
    // environment() with some variables replaced or added, and `unset` left out.
    Environment environmentWith(const Environment& set,
                                const std::vector<std::string>& unset = {}) const {
        Environment out;
        for (auto& entry : testsupport::environmentWith(environment(), set)) {
            if (std::find(unset.begin(), unset.end(), entry.first) == unset.end())
                out.push_back(std::move(entry));
        }
        return out;
    }
    // Taken from the test's own environment, which may belong to a desktop.
    std::vector<std::string> unsetEnvironment() const {
        return {"QVD_SIM_CONFIG", "WAYLAND_DISPLAY", "QVD_SWAY_MAIN_OUTPUT", "DISPLAY",
                "QVD_X11_MAIN_MONITOR", "DBUS_SESSION_BUS_ADDRESS"};
    }

    // Stores the helper's preferences (JSON text) before it starts.
    void storePreferences(const std::string& json) {
        const std::string dir = home_.configHome() + "/" +
                                std::string(DisplayHelperIPC::companionBundleIdentifier);
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/preferences.json") << json;
    }

    // Starts `argv` with environment() before `options.extraEnv`. Standard error goes to
    // `options.stderrPath` when set, else to a log that must stay empty.
    SpawnedProcess* spawn(const std::vector<std::string>& argv, SpawnOptions options = {}) {
        options.extraEnv = environmentWith(options.extraEnv);
        auto unset = unsetEnvironment();
        options.unsetEnv.insert(options.unsetEnv.end(), unset.begin(), unset.end());
        if (!options.stderrPath) {
            options.stderrPath = logPath(std::to_string(processes_.size()) + ".err");
            checkedLogs_.emplace_back(*options.stderrPath, false);
        }
        auto process = SpawnedProcess::start(argv, options);
        if (!process)
            return nullptr;
        processes_.push_back(std::move(process));
        return processes_.back().get();
    }

    // The helper, serving once this returns; its standard error holds the backend line
    // alone when the test ends.
    SpawnedProcess* startHelper(const Environment& extraEnv = {}) {
        const std::string log = logPath("helper" + std::to_string(processes_.size()));
        SpawnOptions options;
        options.extraEnv = extraEnv;
        options.stdoutPath = log + ".out";
        options.stderrPath = log + ".err";
        SpawnedProcess* helper = spawn({helperPath()}, options);
        if (!helper)
            return nullptr;
        checkedLogs_.emplace_back(log + ".err", true);
        const auto deadline = std::chrono::steady_clock::now() + kStartBound;
        while (std::chrono::steady_clock::now() < deadline && !helper->hasExited()) {
            // status answers without attaching this short-lived client as a host.
            ProcessResult r = qvdctl({"status", "--receive-timeout", "5"});
            if (r.exitCode == 0 || r.exitCode == 1)
                return helper;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the helper did not start serving";
        return nullptr;
    }

    // A session: one qvdctl process fed line by line.
    SpawnedProcess* startSession() {
        SpawnOptions options;
        options.pipeStdin = true;
        return spawn({qvdctlPath(), "session"}, options);
    }

    // `qvdctl host` with these arguments: it holds its display until it is ended.
    SpawnedProcess* startHost(std::vector<std::string> args) {
        args.insert(args.begin(), {qvdctlPath(), "host"});
        return spawn(args);
    }

    // One line to a session and its one line of output.
    std::string ask(SpawnedProcess* session, const std::string& line) {
        if (!session || !session->writeLine(line))
            return "<not written>";
        return session->readLine(kReplyBound).value_or("<no answer>");
    }
    std::optional<DisplayHelperIPC::Response> call(SpawnedProcess* session,
                                                   const std::string& line) {
        return DisplayHelperIPC::Response::fromJSON(ask(session, line));
    }
    // `line` again every 50 ms until its reply is ok or `bound` has passed: the last reply.
    // A line that gets no reply at all fails the test (with `noAnswer`) and gives nothing.
    std::optional<DisplayHelperIPC::Response> callUntilOk(SpawnedProcess* session,
                                                          const std::string& line,
                                                          std::chrono::milliseconds bound,
                                                          const std::string& noAnswer = "") {
        std::optional<DisplayHelperIPC::Response> reply;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            reply = call(session, line);
            if (!reply) {
                ADD_FAILURE() << "no reply to \"" << line << "\" " << noAnswer;
                return std::nullopt;
            }
            if (reply->ok)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return reply;
    }

    // What a desktop that stops answering costs its hosts: its process `desktop` is stopped
    // (SIGSTOP), `request` goes out from `host`, a status from `observer` 300 ms behind it,
    // and one more status once both are answered; the process runs again before this
    // returns, whatever happened. Each must be answered (a reply, not receiveTimedOut), the
    // first two together within the host's 8-second receive timeout.
    struct StoppedDesktopAnswers {
        std::optional<DisplayHelperIPC::Response> request, status;
    };
    StoppedDesktopAnswers askWhileStopped(pid_t desktop, SpawnedProcess* host,
                                          SpawnedProcess* observer, const std::string& request) {
        StoppedDesktopAnswers answers;
        struct Resume {
            pid_t pid;
            ~Resume() { ::kill(pid, SIGCONT); }
        } resume{desktop};
        if (::kill(desktop, SIGSTOP) != 0 || !host->writeLine(request)) {
            ADD_FAILURE() << "the desktop was not stopped, or the request not sent";
            return answers;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto askedAt = std::chrono::steady_clock::now();
        const std::string status = ask(observer, "status");
        const std::string requested = host->readLine(kReplyBound).value_or("<no answer>");
        const auto answeredIn = std::chrono::steady_clock::now() - askedAt;
        EXPECT_EQ(status.find("receiveTimedOut"), std::string::npos) << status;
        EXPECT_EQ(requested.find("receiveTimedOut"), std::string::npos) << requested;
        EXPECT_LT(answeredIn, std::chrono::seconds(8))
            << "both answered within the host's receive timeout";
        answers.status = DisplayHelperIPC::Response::fromJSON(status);
        answers.request = DisplayHelperIPC::Response::fromJSON(requested);
        EXPECT_TRUE(answers.status) << status;
        EXPECT_TRUE(answers.request) << requested;
        const std::string again = ask(observer, "status");
        EXPECT_TRUE(DisplayHelperIPC::Response::fromJSON(again)) << again;
        return answers;
    }

    // A one-shot qvdctl (the signed copy unless `program` names another); it must say
    // nothing on standard error.
    ProcessResult qvdctl(std::vector<std::string> args, const std::string& program = "") {
        args.insert(args.begin(), program.empty() ? qvdctlPath() : program);
        RunOptions options;
        options.extraEnv = environment();
        options.unsetEnv = unsetEnvironment();
        options.timeout = kReplyBound;
        ProcessResult r = runProcess(args, options);
        EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
        return r;
    }

  private:
    void sign(const std::string& program, const std::string& identifier,
              const SigningIdentity& team) {
        ProcessResult r =
            runProcess({kCodesignTool, "sign", "--identifier", identifier, "--cert", team.certPath,
                        "--key", team.keyPath, root() + "/bin/" + program});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    ScratchHome home_{"e2e"};
    Environment backend_;
    std::string backendLine_;
    std::vector<std::unique_ptr<SpawnedProcess>> processes_;
    std::vector<std::pair<std::string, bool>> checkedLogs_;
};

}  // namespace testsupport
