// The scripts' apt-get (scripts/common.sh, used by scripts/install and the package check of
// every script) while another program holds the package system: it says so, waits, and goes
// on once the lock is free. apt-get runs on a scratch package system of the test's own
// (APT_CONFIG), whose locks a child process of the test holds, so the real one is never
// touched.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RunProcess.h"
#include "support/ScratchHome.h"
#include "support/SpawnedProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::SpawnedProcess;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child process holding a write lock on `path` as apt and dpkg take it (fcntl), until
// release() or the end of the object; it is ended by its pid.
class LockHolder {
  public:
    explicit LockHolder(const std::string& path) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0)
                ::_exit(1);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        if (pid_ > 0) {
            pollfd p{ready[0], POLLIN, 0};
            char byte = 0;
            held_ = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
        }
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    void release() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

class PackageLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the scripts run apt-get through sudo when not root";
        if (!testsupport::runProcess({"apt-get", "--version"}).exited())
            GTEST_SKIP() << "no apt-get";
        ASSERT_TRUE(scratch.ready());
        // An empty package system with one local source (no packages), so `update` has
        // lists to write and takes their lock.
        for (const char* dir : {"dpkg", "lists/partial", "cache/archives/partial", "sources",
                                "repo", "log"})
            fs::create_directories(apt(dir));
        std::ofstream(apt("dpkg/status"));
        std::ofstream(apt("repo/Packages"));
        std::ofstream(apt("sources/local.list"))
            << "deb [trusted=yes] file:" << apt("repo") << " ./\n";
        std::ofstream(apt("apt.conf")) << "Dir::State::status \"" << apt("dpkg/status") << "\";\n"
                                       << "Dir::State::lists \"" << apt("lists/") << "\";\n"
                                       << "Dir::Cache \"" << apt("cache/") << "\";\n"
                                       << "Dir::Etc::sourcelist \"/dev/null\";\n"
                                       << "Dir::Etc::sourceparts \"" << apt("sources/")
                                       << "\";\n"
                                       << "Dir::Log \"" << apt("log/") << "\";\n";
    }

    std::string apt(const std::string& relative) const {
        return scratch.root() + "/apt/" + relative;
    }

    // `qvd_apt_get args...` as scripts/install calls it, standard error to `errLog`.
    std::unique_ptr<SpawnedProcess> aptGet(const std::vector<std::string>& args,
                                           const std::string& timeout) {
        std::vector<std::string> argv = {"bash", "-c", "source \"$1\" && shift && qvd_apt_get \"$@\"",
                                         "scripts/install",
                                         std::string(QVD_SOURCE_DIR) + "/scripts/common.sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::SpawnOptions options;
        options.extraEnv = {{"APT_CONFIG", apt("apt.conf")}, {"QVD_APT_LOCK_TIMEOUT", timeout}};
        options.stdoutPath = scratch.root() + "/out";
        options.stderrPath = errLog();
        return SpawnedProcess::start(argv, options);
    }
    std::string errLog() const { return scratch.root() + "/err"; }

    // Polls the standard error log for `text`, at most 20 s.
    bool waitForError(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (readFile(errLog()).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    testsupport::ScratchHome scratch{"apt-lock"};
};

TEST_F(PackageLockTest, AHeldLockIsSaidWaitedForAndTheCommandGoesOnOnceItIsFree) {
    struct Case {
        const char* lock;  // the lock another program holds
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"dpkg/lock-frontend", {"check"}},  // dpkg's lock, which apt-get waits for itself
        {"lists/lock", {"update", "-qq"}},  // the lists' lock, which `update` cannot wait for
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lock);
        fs::remove_all(apt("lists"));
        fs::create_directories(apt("lists/partial"));
        LockHolder holder(apt(c.lock));
        ASSERT_TRUE(holder.held());
        auto script = aptGet(c.args, "60");
        ASSERT_TRUE(script);
        ASSERT_TRUE(waitForError("waiting for it, at most 60 s")) << readFile(errLog());
        EXPECT_NE(readFile(errLog()).find("held by process " + std::to_string(holder.pid())),
                  std::string::npos)
            << readFile(errLog());
        // Still waiting a moment later, not failed.
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(script->hasExited()) << readFile(errLog());

        holder.release();
        auto status = script->waitExit(30s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(errLog());
        EXPECT_EQ(readFile(errLog()).find("gave up"), std::string::npos);
        if (c.args.front() == "update") {
            bool fetched = false;
            for (const auto& entry : fs::directory_iterator(apt("lists")))
                fetched = fetched ||
                          entry.path().filename().string().find("_repo_._Packages") !=
                              std::string::npos;
            EXPECT_TRUE(fetched) << "the lists were not updated";
        }
    }
}

TEST_F(PackageLockTest, TheWaitIsBoundedAndAFreeSystemIsNotWaitedFor) {
    {
        LockHolder holder(apt("dpkg/lock-frontend"));
        ASSERT_TRUE(holder.held());
        auto script = aptGet({"check"}, "2");
        ASSERT_TRUE(script);
        auto status = script->waitExit(60s);
        ASSERT_TRUE(status) << "still waiting";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
        const std::string err = readFile(errLog());
        EXPECT_NE(err.find("waiting for it, at most 2 s"), std::string::npos) << err;
        EXPECT_NE(err.find("gave up waiting for the package system after 2 s"), std::string::npos)
            << err;
    }
    auto script = aptGet({"check"}, "60");
    ASSERT_TRUE(script);
    auto status = script->waitExit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(errLog());
    EXPECT_EQ(readFile(errLog()), "");
}

}  // namespace
