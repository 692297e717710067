#include "platform/freedesktop/SwaynagMenuPresenter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <glib.h>

extern char** environ;

namespace platform {
namespace {

constexpr const char* choicePrefix = "qvd-menu ";

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

struct SwaynagMenuPresenter::Running {
    pid_t pid = 0;
    int fd = -1;
    std::string output;
    std::shared_ptr<DispatchSource> reader;
    std::function<void(std::optional<int32_t>)> done;
    bool ended = false;
};

bool SwaynagMenuPresenter::available() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* sway = std::getenv("SWAYSOCK");
    if ((!wayland || !*wayland) && (!sway || !*sway))
        return false;
    gchar* found = g_find_program_in_path("swaynag");
    const bool present = found != nullptr;
    g_free(found);
    return present;
}

std::vector<std::string> SwaynagMenuPresenter::arguments(const std::string& message,
                                                         const std::vector<Choice>& choices) {
    std::vector<std::string> args{"--type",        "warning", "--layer",   "overlay",
                                  "--background",  "2b2b2b",  "--text",    "f0f0f0",
                                  "--border",      "444444",  "--button-background",
                                  "3c3c3c",        "--button-text",        "f0f0f0",
                                  "--dismiss-button",         "✕",         "--message",
                                  message};
    for (const Choice& choice : choices) {
        args.push_back("--button-dismiss-no-terminal");
        args.push_back(choice.label);
        args.push_back(std::string("echo ") + choicePrefix + std::to_string(choice.id));
    }
    return args;
}

std::optional<int32_t> SwaynagMenuPresenter::parseChoice(const std::string& line) {
    const std::string prefix(choicePrefix);
    if (line.compare(0, prefix.size(), prefix) != 0 || line.size() == prefix.size())
        return std::nullopt;
    int32_t id = 0;
    for (size_t i = prefix.size(); i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9' || id > 100000000)
            return std::nullopt;
        id = id * 10 + (line[i] - '0');
    }
    return id;
}

SwaynagMenuPresenter::SwaynagMenuPresenter(std::string program) : program_(std::move(program)) {}

SwaynagMenuPresenter::~SwaynagMenuPresenter() {
    dismiss();
}

void SwaynagMenuPresenter::dismiss() {
    std::shared_ptr<Running> running = std::move(running_);
    running_.reset();
    if (!running)
        return;
    running->done = nullptr;
    if (running->reader)
        running->reader->cancel();
    if (!running->ended) {
        running->ended = true;
        ::kill(running->pid, SIGTERM);
        reap(running->pid);
    }
    if (running->fd >= 0)
        ::close(running->fd);
    running->fd = -1;
    pid_ = 0;
}

bool SwaynagMenuPresenter::present(const std::string& message, const std::vector<Choice>& choices,
                                   std::function<void(std::optional<int32_t>)> done) {
    dismiss();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> args = arguments(message, choices);
    args.insert(args.begin(), program_);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The application blocks its termination signals; swaynag should not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program_.c_str(), &actions, &attributes, argv.data(),
                                  environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return false;
    }
    auto running = std::make_shared<Running>();
    running->pid = pid;
    running->fd = pipeFds[0];
    running->done = std::move(done);
    running->reader = DispatchSource::makeRead(running->fd, DispatchQueue::main());
    if (!running->reader) {
        ::kill(pid, SIGTERM);
        reap(pid);
        ::close(running->fd);
        return false;
    }
    std::weak_ptr<Running> weak = running;
    running->reader->setEventHandler([this, weak] {
        auto live = weak.lock();
        if (!live || live->fd < 0)
            return;
        char buffer[512];
        const ssize_t n = ::read(live->fd, buffer, sizeof buffer);
        if (n > 0) {
            live->output.append(buffer, static_cast<size_t>(n));
            return;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        finished(live);
    });
    running->reader->setCancelHandler([] {});
    running->reader->resume();
    running_ = running;
    pid_ = pid;
    return true;
}

void SwaynagMenuPresenter::finished(const std::shared_ptr<Running>& running) {
    // End of output: swaynag has gone (a button or its dismiss button was pressed).
    running->reader->cancel();
    ::close(running->fd);
    running->fd = -1;
    if (!running->ended) {
        running->ended = true;
        reap(running->pid);
    }
    std::optional<int32_t> chosen;
    size_t start = 0;
    while (start < running->output.size() && !chosen) {
        size_t end = running->output.find('\n', start);
        if (end == std::string::npos)
            end = running->output.size();
        chosen = parseChoice(running->output.substr(start, end - start));
        start = end + 1;
    }
    auto done = std::move(running->done);
    running->done = nullptr;
    if (running_ == running) {
        running_.reset();
        pid_ = 0;
    }
    if (done)
        done(chosen);
}

}  // namespace platform
