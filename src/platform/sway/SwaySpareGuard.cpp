/*
 * Watches sway's workspace events in a thread of its own and sends a workspace command whenever a
 * spare takes the focus. run() connects, subscribes and reads events, and starts over after a
 * pause when the connection ends; moveOn() uses a second, short-lived connection to choose and
 * send the command. The eventfd stop_ joins the two sides: the destructor writes to it, and the
 * waits between messages and between attempts poll it.
 */
#include "platform/sway/SwaySpareGuard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/sway/SwayIpcClient.h"

namespace platform {

namespace {

std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string nameIn(const json::Value& event, std::string_view key) {
    auto ws = event.member(key);
    if (!ws)
        return {};
    auto name = ws->member("name");
    return name && name->asString() ? std::string(*name->asString()) : std::string();
}

}  // namespace

SwaySpareGuard::SwaySpareGuard(std::string socketPath, std::chrono::milliseconds retry)
    : socketPath_(std::move(socketPath)),
      retry_(retry),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without the eventfd the thread could not be told to stop, so none is started.
    if (stop_ && !socketPath_.empty())
        thread_ = std::thread([this] { run(); });
}

SwaySpareGuard::~SwaySpareGuard() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // A write cut short by a signal is repeated; were it lost, join() would wait for a thread
        // that sleeps without a timeout.
        while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
}

// Only polls the eventfd and never reads it, so once written it stays readable for every later
// check.
bool SwaySpareGuard::stopWithin(std::chrono::milliseconds wait) const {
    pollfd p{stop_.get(), POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(wait.count()));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

void SwaySpareGuard::run() {
    for (;;) {
        auto client = SwayIpcClient::connect(socketPath_, {.timeout = retry_});
        if (client) {
            auto answer = client->exchange(SwayMessage::subscribe, R"(["workspace"])");
            auto success = answer ? answer->root().member("success") : std::nullopt;
            if (success && success->asBool() == true) {
                watching_ = true;
                for (;;) {
                    // No timeout: the thread sleeps until a stop or a message arrives.
                    pollfd p[2] = {{stop_.get(), POLLIN, 0}, {client->fd(), POLLIN, 0}};
                    const int n = ::poll(p, 2, -1);
                    if (n < 0 && errno == EINTR)
                        continue;
                    // The stop is looked at before the socket, so a steady stream of events cannot
                    // delay it.
                    if (n < 0 || (p[0].revents & POLLIN))
                        return;
                    auto message = client->receive();
                    if (!message)
                        break;  // sway went away, or broke the protocol
                    if (message->type != kSwayWorkspaceEvent)
                        continue;
                    const json::Value event = message->payload.root();
                    auto change = event.member("change");
                    if (!change || change->asString() != "focus")
                        continue;
                    const std::string current = nameIn(event, "current");
                    if (isSpareWorkspace(current))
                        moveOn(current, nameIn(event, "old"));
                }
                watching_ = false;
            }
        }
        // Reached after a failed connect, a refused subscription and a lost connection alike. With
        // 250 ms this makes at most about four attempts a second.
        if (stopWithin(retry_))
            return;
    }
}

// Rebuilds the order that `workspace next` follows, to tell whether the focus arrived by a single
// step, and in which direction. It uses its own connection because events can arrive on the
// subscribed one at any time.
void SwaySpareGuard::moveOn(const std::string& spare, const std::string& old) {
    auto client = SwayIpcClient::connect(socketPath_, {.timeout = retry_});
    if (!client)
        return;
    // Where the focus came from decides where it goes. `next` walks the numbered workspaces
    // by number, then the named ones in sway's order, and wraps around.
    std::vector<std::pair<int64_t, std::string>> numbered;
    std::vector<std::string> order;
    if (auto list = client->exchange(SwayMessage::getWorkspaces, "")) {
        for (const json::Value& w : list->root().elements()) {
            auto name = w.member("name");
            auto num = w.member("num");
            if (!name || !name->asString())
                continue;
            // Workspaces without a number count as -1 and go to the named ones.
            const int64_t number = num ? num->asInt64().value_or(-1) : -1;
            if (number >= 0)
                numbered.emplace_back(number, std::string(*name->asString()));
            else
                order.emplace_back(*name->asString());
        }
    }
    // A stable sort keeps sway's order among equal numbers, such as "1" and "1:web".
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> named = std::move(order);
    order.clear();
    for (auto& [number, name] : numbered)
        order.push_back(std::move(name));
    order.insert(order.end(), named.begin(), named.end());
    std::string command;
    const size_t count = order.size();
    size_t at = count;
    size_t from = count;
    for (size_t i = 0; i < count; ++i) {
        if (order[i] == spare)
            at = i;
        if (order[i] == old)
            from = i;
    }
    // In the order 1, 2, spare, coming from 2 is a forward step, so `next` goes on and wraps to 1.
    // Coming from 1 is a backward step, so `prev` goes on to 2. With only two workspaces both
    // tests hold and `next` leads back to the other.
    if (at < count && from < count && count > 1 && (from + 1) % count == at) {
        command = "workspace next";
    } else if (at < count && from < count && count > 1 && (at + 1) % count == from) {
        // A jump from further off, say from 2 in the order 1, 2, 3, spare, matches neither step
        // and returns to 2.
        command = "workspace prev";
    } else if (!old.empty() && !isSpareWorkspace(old)) {
        command = "workspace --no-auto-back-and-forth " + quoted(old);
    } else {
        command = "workspace next";
    }
    if (client->exchange(SwayMessage::runCommand, command))
        moves_.fetch_add(1);
}

}  // namespace platform
