#pragma once

// A fixture for tests over real sockets: its own name-space directory and ports, a
// table-driven code-signing double, and after every test a check that no right is left
// in the table and no descriptor leaked.

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ipc/IpcServices.h"
#include "platform/CodeSigning.h"
#include "platform/Dispatch.h"
#include "platform/MachPorts.h"
#include "platform/linux/dispatch/EpollReactor.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "support/ForwardingMachPorts.h"
#include "support/TableCodeSigning.h"

namespace testsupport {

inline std::string describeOpenDescriptors() {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code linkError;
        out += it->path().filename().string() + "->" +
               std::filesystem::read_symlink(it->path(), linkError).string() + " ";
    }
    return out;
}

inline int countOpenDescriptors() {
    int count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

// A private (0700) directory, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir() {
        char pattern[] = "/tmp/qvd-ipc-XXXXXX";
        if (::mkdtemp(pattern) != nullptr)
            path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Creates the process-wide threads and descriptors that live for the whole run (the
// dispatch reactor), so they do not count as leaks of a test.
// Descriptors that live for the process once made are made before a test counts what
// it leaks.
inline void warmUpProcessResources() {
    static const bool done = [] {
        auto queue = platform::DispatchQueue::createSerial("qvd.test.warmup");
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        auto source = platform::DispatchSource::makeRead(fd, queue);
        platform::DispatchSemaphore cancelled;
        source->setEventHandler([] {});
        source->setCancelHandler([&] { cancelled.signal(); });
        source->resume();
        source->cancel();
        cancelled.wait(5.0);
        source.reset();
        queue->sync([] {});
        ::close(fd);
        // Made on first use and kept for the process's life: the shared epoll thread that
        // watches service listeners.
        (void)platform::EpollReactor::instance();
        return true;
    }();
    (void)done;
}

class IpcTest : public ::testing::Test {
  protected:
    virtual platform::LinuxMachPorts::Options portOptions() {
        platform::LinuxMachPorts::Options options;
        options.namespaceDirectory = dir_.path();
        return options;
    }

    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        warmUpProcessResources();
        baselineDescriptors_ = countOpenDescriptors();
        ports_ = std::make_shared<platform::LinuxMachPorts>(portOptions());
        signing_ = std::make_shared<TableCodeSigning>();
    }

    void TearDown() override {
        EXPECT_EQ(ports_->liveRightCount(), 0u) << "rights left in the table";
        EXPECT_EQ(signing_->liveObjects(), 0) << "code-signing objects not released";
        // A read source closes its duplicate of the descriptor just after its cancel
        // handler has run, so a stop() may return a moment before that. The ports keep a
        // few descriptors of the processes they have seen, by design.
        const auto expected = [&] {
            return baselineDescriptors_ + static_cast<int>(ports_->keptDescriptorCount());
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (countOpenDescriptors() != expected() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(countOpenDescriptors(), expected())
            << "descriptors leaked: " << describeOpenDescriptors();
    }

    // The test's ports and code signing, for the clients and servers it makes.
    IpcServices ipc() const {
        return {forwarding_ ? forwarding_ : std::shared_ptr<platform::MachPorts>(ports_), signing_};
    }
    // From now on ipc() hands out ports that pass every call on to the test's own, counting
    // and logging them.
    std::shared_ptr<ForwardingMachPorts> forwardPorts() {
        forwarding_ = std::make_shared<ForwardingMachPorts>(ports_);
        return forwarding_;
    }

    // A service name of this test alone.
    std::string uniqueName(std::string_view tag = "svc") const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string test = std::string(info->name()).substr(0, 32);
        for (char& c : test) {
            if (c == '/')
                c = '_';
        }
        return "qvd." + test + "." + std::string(tag) + "." + std::to_string(::getpid());
    }

    ScratchDir dir_;
    std::shared_ptr<platform::LinuxMachPorts> ports_;
    std::shared_ptr<TableCodeSigning> signing_;
    std::shared_ptr<ForwardingMachPorts> forwarding_;
    int baselineDescriptors_ = 0;
};

}  // namespace testsupport
