/*
 * Shows rows as a stack of swaynag processes, one per row, and reports the pressed row's id.
 * present starts the bottom row; each later one starts when barLog sees the previous bar on screen
 * or when the pacing timer fires. A pressed button echoes its id into a pipe, and the end of that
 * output makes barOutput parse it and finish the whole stack. The timer and pipe handlers run on
 * the main queue and share bars_, rows_ and next_ without a lock, so the other calls belong on the
 * main thread too.
 */
#include "platform/freedesktop/SwaynagMenuPresenter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/freedesktop/DesktopProgram.h"

namespace platform {
namespace {

// Written by arguments and read back by parseChoice, so both must use the same text.
constexpr const char* choicePrefix = "qvd-menu ";
// swaynag's debug log says this once its bar is on an output.
constexpr const char* mappedMark = "Surface enter";
// The next bar starts at the latest this long after the previous one (a bar that never
// shows must not hold up the rest); normally it starts as soon as the previous is on screen.
constexpr double pacingSeconds = 2.0;

// Blocks until the child is gone, so call it only after SIGKILL. A signal that interrupts the wait
// just restarts it.
void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// One running swaynag and the read ends of its two pipes, -1 once closed. ended means that waitpid
// has collected the process, not merely that its output stopped; after that the pid may belong to
// another process and must not be signalled.
struct SwaynagMenuPresenter::Bar {
    pid_t pid = 0;
    int outFd = -1;
    int logFd = -1;
    std::string output;
    std::string log;
    bool mapped = false;
    bool ended = false;
    std::shared_ptr<DispatchSource> outReader;
    std::shared_ptr<DispatchSource> logReader;
};

bool SwaynagMenuPresenter::available() {
    return DesktopProgram::available("swaynag", "WAYLAND_DISPLAY", "SWAYSOCK");
}

// A text row has only a message, a row with an id gets a button that echoes it and closes the bar,
// and a row without one gets a greyed button that runs "true" and leaves the bar up. The label is
// always an argument of its own; the command holds just the prefix and a number. --debug is needed
// for the log line that barLog waits for.
std::vector<std::string> SwaynagMenuPresenter::arguments(const Row& row) {
    std::vector<std::string> args{"--debug",        "--type",
                                  "warning",        "--layer",
                                  "overlay",        "--edge",
                                  "top",            "--background",
                                  "2b2b2b",         "--border",
                                  "2b2b2b",         "--border-bottom",
                                  "444444",         "--button-background",
                                  "3c3c3c",         "--text",
                                  "f0f0f0",         "--button-text",
                                  row.id ? "f0f0f0" : "8a8a8a",
                                  "--dismiss-button", "✕",
                                  "--message",      row.isText ? row.label : ""};
    if (row.isText) {
        // No button: the text is the bar's message.
    } else if (row.id) {
        args.insert(args.end(), {"--button-dismiss-no-terminal", row.label,
                                 std::string("echo ") + choicePrefix + std::to_string(*row.id)});
    } else {
        args.insert(args.end(), {"--button-no-terminal", row.label, "true"});
    }
    return args;
}

// Accepts the prefix followed by decimal digits and nothing else: "qvd-menu 42" goes 0, 4, 42,
// while "qvd-menu " or a negative number gives none. The bound is checked before each
// multiplication, so the largest result is 100000000 * 10 + 9, which still fits an int32_t.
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

// The handlers hold a bare this, so the timer and readers must be cancelled before the object
// goes.
SwaynagMenuPresenter::~SwaynagMenuPresenter() {
    dismiss();
}

std::vector<pid_t> SwaynagMenuPresenter::pids() const {
    std::vector<pid_t> out;
    for (const auto& bar : bars_) {
        if (!bar->ended)
            out.push_back(bar->pid);
    }
    return out;
}

void SwaynagMenuPresenter::endBars(std::vector<std::shared_ptr<Bar>> bars) {
    for (auto& bar : bars) {
        // The readers are cancelled before their descriptors are closed, since a closed number can
        // be reused while a source still watches it.
        if (bar->outReader)
            bar->outReader->cancel();
        if (bar->logReader)
            bar->logReader->cancel();
        bar->outReader.reset();
        bar->logReader.reset();
        if (bar->outFd >= 0)
            ::close(bar->outFd);
        if (bar->logFd >= 0)
            ::close(bar->logFd);
        bar->outFd = bar->logFd = -1;
        if (!bar->ended)
            ::kill(bar->pid, SIGTERM);
    }
    // swaynag ends on SIGTERM, except while it is still starting; what is left after a
    // short bound is killed, so closing a menu never hangs the main thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // All bars share the one 300 ms deadline, polled every 5 ms, so the wait does not grow with
    // the number of rows.
    for (;;) {
        bool left = false;
        for (auto& bar : bars) {
            if (bar->ended)
                continue;
            int status = 0;
            if (::waitpid(bar->pid, &status, WNOHANG) == bar->pid)
                bar->ended = true;
            else
                left = true;
        }
        if (!left || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& bar : bars) {
        if (!bar->ended) {
            ::kill(bar->pid, SIGKILL);
            reap(bar->pid);
            bar->ended = true;
        }
    }
}

// Drops the callback without calling it; a caller that wants it run must take it out first, as
// finish does.
void SwaynagMenuPresenter::dismiss() {
    if (pacer_)
        pacer_->cancel();
    pacer_.reset();
    done_ = nullptr;
    rows_.clear();
    next_ = 0;
    std::vector<std::shared_ptr<Bar>> bars = std::move(bars_);
    bars_.clear();
    endBars(std::move(bars));
}

bool SwaynagMenuPresenter::present(std::vector<Row> rows,
                                   std::function<void(std::optional<int32_t>)> done) {
    // The same menu still showing (or still starting) stays as it is: asking again and
    // again brings no new bars, each of which would take down and start over the last.
    const auto same = [](const Row& a, const Row& b) { return a.label == b.label && a.id == b.id; };
    // rows_ is stored bottom row first, hence the reversed comparison. On a match only the
    // callback is replaced, and the earlier one is never called.
    if (!rows.empty() && !pids().empty() &&
        std::equal(rows.rbegin(), rows.rend(), rows_.begin(), rows_.end(), same)) {
        done_ = std::move(done);
        return true;
    }
    dismiss();
    if (rows.empty())
        return false;
    // sway puts each new bar nearest the edge, so the last line starts first.
    rows_.assign(rows.rbegin(), rows.rend());
    done_ = std::move(done);
    // Without a timer the stack still grows, paced by the bars' logs alone.
    pacer_ = DispatchSource::makeTimer(pacingSeconds, DispatchQueue::main());
    if (pacer_) {
        pacer_->setEventHandler([this] { spawnNext(); });
        pacer_->setCancelHandler([] {});
        pacer_->resume();
    }
    // When the first bar fails, the caller learns it from the result alone, as dismiss has dropped
    // the callback.
    if (!spawnNext()) {
        dismiss();
        return false;
    }
    return true;
}

bool SwaynagMenuPresenter::spawnNext() {
    if (next_ >= rows_.size()) {
        if (pacer_)
            pacer_->cancel();
        pacer_.reset();
        return true;
    }
    // next_ moves on before anything can fail, so a row that could not be started is not tried
    // again.
    const Row& row = rows_[next_++];
    int outPipe[2], logPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(logPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    // The parent closes its write ends right after the spawn; while it held them, the pipes would
    // never report end of output and a pressed button would go unnoticed.
    const pid_t pid = DesktopProgram::spawn(program_, arguments(row), outPipe[1], logPipe[1]);
    ::close(outPipe[1]);
    ::close(logPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(logPipe[0]);
        return false;
    }
    auto bar = std::make_shared<Bar>();
    bar->pid = pid;
    bar->outFd = outPipe[0];
    bar->logFd = logPipe[0];
    bars_.push_back(bar);
    // The bar owns its readers and they own these handlers, so a strong pointer here would keep
    // the bar alive in a cycle. The locked copy keeps it alive during a call that removes it from
    // bars_.
    std::weak_ptr<Bar> weak = bar;
    bar->outReader = DispatchSource::makeRead(bar->outFd, DispatchQueue::main());
    bar->logReader = DispatchSource::makeRead(bar->logFd, DispatchQueue::main());
    if (!bar->outReader || !bar->logReader) {
        endBars({bar});
        bars_.pop_back();
        return false;
    }
    bar->outReader->setEventHandler([this, weak] {
        if (auto live = weak.lock())
            barOutput(live);
    });
    bar->logReader->setEventHandler([this, weak] {
        if (auto live = weak.lock())
            barLog(live);
    });
    bar->outReader->setCancelHandler([] {});
    bar->logReader->setCancelHandler([] {});
    bar->outReader->resume();
    bar->logReader->resume();
    return true;
}

void SwaynagMenuPresenter::barLog(const std::shared_ptr<Bar>& bar) {
    char buffer[1024];
    const ssize_t n = bar->logFd >= 0 ? ::read(bar->logFd, buffer, sizeof buffer) : 0;
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // The end of the log only stops this reader; whether the bar has gone is decided by barOutput.
    if (n <= 0) {
        bar->logReader->cancel();
        return;
    }
    // Reading goes on after the bar is mapped, and the text is thrown away, so the pipe cannot
    // fill up and stall swaynag.
    if (bar->mapped)
        return;
    bar->log.append(buffer, static_cast<size_t>(n));
    // The search covers the collected log, as the mark may be split between two reads; trimming
    // keeps the last 256 bytes for the same reason. Only the newest bar starts the next one, so a
    // late mark from an older bar adds nothing.
    if (bar->log.find(mappedMark) != std::string::npos) {
        bar->mapped = true;
        bar->log.clear();
        // This bar is on screen: the next one may come, below it.
        if (bars_.size() == next_ && !bars_.empty() && bars_.back() == bar)
            spawnNext();
    } else if (bar->log.size() > 65536) {
        bar->log.erase(0, bar->log.size() - 256);
    }
}

void SwaynagMenuPresenter::barOutput(const std::shared_ptr<Bar>& bar) {
    char buffer[512];
    const ssize_t n = bar->outFd >= 0 ? ::read(bar->outFd, buffer, sizeof buffer) : 0;
    if (n > 0) {
        bar->output.append(buffer, static_cast<size_t>(n));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // End of output: this bar's swaynag has gone (its button or its ✕ was pressed).
    std::optional<int32_t> chosen;
    // Takes the first line that parses and skips any other output; a last line without a newline
    // counts too. With the ✕ nothing parses, and the callback gets no id.
    size_t start = 0;
    while (start < bar->output.size() && !chosen) {
        size_t end = bar->output.find('\n', start);
        if (end == std::string::npos)
            end = bar->output.size();
        chosen = parseChoice(bar->output.substr(start, end - start));
        start = end + 1;
    }
    bar->outReader->cancel();
    finish(chosen);
}

// The callback is moved out before dismiss clears it and runs after the bars are gone, so it can
// call present again for a new menu.
void SwaynagMenuPresenter::finish(std::optional<int32_t> chosen) {
    auto done = std::move(done_);
    dismiss();
    if (done)
        done(chosen);
}

}  // namespace platform
