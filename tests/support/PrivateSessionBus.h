#pragma once

// A session bus of the test's own: dbus-daemon on a socket in a temporary directory, any
// user may connect and own any name. It starts in milliseconds; stop() (or destruction)
// kills it by its pid, and restart() brings a new one up on the same socket.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/SpawnedProcess.h"

namespace testsupport {

class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        char dir[] = "/tmp/qvd-bus-XXXXXX";
        if (::mkdtemp(dir) == nullptr)
            return;
        dir_ = dir;
        const std::string config = dir_ + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
                                 "Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig><type>session</type>"
                                 "<listen>unix:path="
                              << dir_
                              << "/bus</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow user=\"*\"/>"
                                 "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        start();
    }
    ~PrivateSessionBus() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool running() const { return daemon_ != nullptr; }
    const std::string& address() const { return address_; }
    const std::string& directory() const { return dir_; }
    pid_t pid() const { return daemon_ ? daemon_->pid() : 0; }

    // Kills the daemon (by its pid) and waits for it.
    void stop() {
        if (!daemon_)
            return;
        daemon_->signal(SIGKILL);
        daemon_->waitExit(std::chrono::seconds(5));
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove(dir_ + "/bus", ignored);
    }
    bool restart() {
        stop();
        return start();
    }

  private:
    bool start() {
        daemon_ = SpawnedProcess::start({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf",
                                         "--nofork", "--nopidfile", "--print-address=1"});
        if (!daemon_)
            return false;
        auto line = daemon_->readLine(std::chrono::seconds(10));
        if (!line) {
            daemon_.reset();
            return false;
        }
        address_ = "unix:path=" + dir_ + "/bus";
        return true;
    }

    std::string dir_;
    std::string address_;
    std::unique_ptr<SpawnedProcess> daemon_;
};

}  // namespace testsupport
