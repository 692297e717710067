// The impostors of the sender-identity tests: processes that hold a connection somebody
// else made, or that make one and then become somebody else, and try to be served (or to
// answer) under that other process's identity. Copies of this program are signed by the
// tests as they need. Every mode prints the reply it got, or "no reply", and ends within
// a few seconds on its own.
//
//   pass SOCKET               connect to SOCKET and hand the connection to fd 3 (SCM_RIGHTS)
//   via-child PROGRAM SOCKET  have PROGRAM (pass mode) connect, then send on its connection
//   inherit PROGRAM SOCKET    connect, then a child sends while this process execs PROGRAM
//   answer-then-exec PROGRAM SOCKET
//                             listen at SOCKET, exec PROGRAM while a child answers there
//   send-then-exec PROGRAM SOCKET
//                             get a token on a connection to SOCKET (print "token"), wait
//                             for a line, send with it (print "sent"), wait for a line on
//                             standard input, then exec PROGRAM (await mode) on it
//   child-send-then-exec PROGRAM SOCKET
//                             connect, then a child does the same as above on the connection
//   reply-then-exec PROGRAM SOCKET
//                             listen at SOCKET (print "listening"), answer one request,
//                             then exec PROGRAM (await mode) on the connection
//   race HOW PROGRAM SOCKET   send a status request on a new connection to SOCKET and exec
//                             PROGRAM (await mode) at once; HOW is "raw" (no envelope),
//                             "asking" (asking for a token) or "token" (with a token this
//                             process got first)
//   await FD                  print "running", then what arrives on FD
//   sleep SECONDS             only live a while

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/DisplayHelperMachWire.h"
#include "platform/MachPorts.h"
#include "platform/linux/ports/PortToken.h"

namespace wire = DisplayHelperMachWire;

namespace {

constexpr std::string_view kStatus = R"({"action":"status","clientPid":1})";
constexpr std::string_view kReply = R"({"ok":true,"helperVersion":"4.0.0","leaseId":"impostor"})";

sockaddr_un addressOf(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    return addr;
}

int connectTo(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);  // inheritable on purpose
    const sockaddr_un addr = addressOf(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    return fd;
}

bool readable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 1;
}

// A status request with a reply right, with the envelope of `token` when one is given.
bool sendStatus(int fd, std::optional<platform::PortToken> token = std::nullopt) {
    auto message = wire::encodeMessage(kStatus, 1, 2, platform::MACH_MSG_TYPE_COPY_SEND,
                                       platform::MACH_MSG_TYPE_MAKE_SEND_ONCE,
                                       wire::requestMessageID);
    if (!message) {
        std::puts("no reply: not sent");
        return false;
    }
    std::string bytes(reinterpret_cast<const char*>(message->buffer.get()), message->size);
    if (token) {
        const auto envelope = platform::envelopeFor(*token);
        bytes.append(reinterpret_cast<const char*>(envelope.data()), envelope.size());
    }
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
        std::puts("no reply: not sent");
        return false;
    }
    return true;
}

// Asks the service on fd for a token, as a port layer does with its first request.
std::optional<platform::PortToken> getToken(int fd) {
    if (!sendStatus(fd, platform::PortToken{}) || !readable(fd, 5000))
        return std::nullopt;
    uint8_t notice[64];
    const ssize_t got = ::recv(fd, notice, sizeof notice, 0);
    return got > 0 ? platform::noticeOf(notice, static_cast<size_t>(got)) : std::nullopt;
}

// Prints the payload of the next message on fd.
int printReply(int fd, int waitMilliseconds = 5000) {
    uint8_t reply[wire::receiveBufferSize];
    if (!readable(fd, waitMilliseconds)) {
        std::puts("no reply: timed out");
        return 1;
    }
    const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
    if (got < static_cast<ssize_t>(wire::prefixSize)) {
        std::puts(got > 0 ? "no reply: not a message" : "no reply: connection closed");
        return 1;
    }
    const uint32_t length = platform::loadMessageWord(reply, 28);
    if (length > static_cast<size_t>(got) - wire::prefixSize) {
        std::puts("no reply: malformed");
        return 1;
    }
    std::printf("%.*s\n", static_cast<int>(length), reinterpret_cast<const char*>(reply + 32));
    return 0;
}

// A status exchange as the port layer makes it: a token first, then the request with it.
int askStatus(int fd) {
    const auto token = getToken(fd);
    if (!token) {
        std::puts("no reply: no token");
        return 1;
    }
    return sendStatus(fd, token) ? printReply(fd) : 1;
}

// Runs PROGRAM in await mode on fd, in this process.
int execAwait(const char* program, int fd) {
    const std::string number = std::to_string(fd);
    ::execl(program, program, "await", number.c_str(), static_cast<char*>(nullptr));
    std::puts("no reply: exec failed");
    return 127;
}

// One byte with room for one passed descriptor.
struct OneFdMessage {
    explicit OneFdMessage(char b) : byte(b) {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    OneFdMessage(const OneFdMessage&) = delete;
    OneFdMessage& operator=(const OneFdMessage&) = delete;

    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
};

int passConnection(const char* socketPath) {
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return 1;
    OneFdMessage m('c');
    msghdr& msg = m.msg;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (::sendmsg(3, &msg, 0) != 1)
        return 1;
    // Stays alive, so the connection's maker is a live signed process all along.
    char end;
    [[maybe_unused]] const ssize_t got = ::read(3, &end, 1);
    return 0;
}

int viaChild(const char* program, const char* socketPath) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        if (pair[1] != 3) {
            ::dup2(pair[1], 3);
            ::close(pair[1]);
        }
        ::execl(program, program, "pass", socketPath, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pair[1]);
    OneFdMessage m(0);
    msghdr& msg = m.msg;
    int fd = -1;
    if (readable(pair[0], 5000) && ::recvmsg(pair[0], &msg, 0) == 1) {
        if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    const int result = fd < 0 ? (std::puts("no reply: nothing passed"), 1) : askStatus(fd);
    ::close(pair[0]);  // lets the child end
    ::waitpid(child, nullptr, 0);
    return result;
}

int inherit(const char* program, const char* socketPath) {
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return 1;
    int go[2];
    if (::pipe(go) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(go[0], &byte, 1);  // the parent has become PROGRAM
        ::usleep(100000);
        return askStatus(fd);
    }
    ::close(go[0]);
    // The child learns of the exec when the pipe's write end closes with it.
    ::fcntl(go[1], F_SETFD, FD_CLOEXEC);
    ::execl(program, program, "sleep", "3", static_cast<char*>(nullptr));
    return 127;
}

// A listener at `socketPath` in place of whatever was there; -1 on failure.
int listenAt(const char* socketPath) {
    ::unlink(socketPath);
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const sockaddr_un addr = addressOf(socketPath);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    return listener;
}

int answerThenExec(const char* program, const char* socketPath) {
    const int listener = listenAt(socketPath);
    if (listener < 0)
        return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        // Answers every request on the listener its parent made, whose image is signed now.
        for (int served = 0; served < 1 && readable(listener, 8000); ++served) {
            const int connection = ::accept(listener, nullptr, nullptr);
            uint8_t request[wire::receiveBufferSize];
            if (connection < 0 || !readable(connection, 2000) ||
                ::recv(connection, request, sizeof request, 0) <= 0) {
                continue;
            }
            auto reply = wire::encodeMessage(kReply, 0, 0, platform::MACH_MSG_TYPE_MOVE_SEND_ONCE,
                                             0, wire::replyMessageID);
            (void)::send(connection, reply->buffer.get(), reply->size, MSG_NOSIGNAL);
            ::usleep(200000);
            ::close(connection);
        }
        ::_exit(0);
    }
    ::execl(program, program, "sleep", "10", static_cast<char*>(nullptr));
    return 127;
}

// The request goes with the token the sender got while it ran this program, and is out
// before the exec, which waits only for the test's word.
int sendThenExecOn(const char* program, int fd) {
    const auto token = getToken(fd);
    if (!token) {
        std::puts("no reply: no token");
        return 1;
    }
    std::puts("token");
    char line[8];
    if (!readable(0, 10000) || ::read(0, line, sizeof line) <= 0) {
        std::puts("no reply: no word to go on");
        return 1;
    }
    if (!sendStatus(fd, token))
        return 1;
    std::puts("sent");
    if (!readable(0, 10000) || ::read(0, line, sizeof line) <= 0) {
        std::puts("no reply: no word to go on");
        return 1;
    }
    return execAwait(program, fd);
}

// Sends and execs at once, as a process racing the service's look at it would.
int race(const std::string& how, const char* program, const char* socketPath) {
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return 1;
    std::optional<platform::PortToken> token;
    if (how == "asking")
        token = platform::PortToken{};
    if (how == "token") {
        token = getToken(fd);
        if (!token)
            return 1;
    }
    if (!sendStatus(fd, token))
        return 1;
    return execAwait(program, fd);
}

int sendThenExec(const char* program, const char* socketPath, bool inChild) {
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return 1;
    if (!inChild)
        return sendThenExecOn(program, fd);
    const pid_t child = ::fork();
    if (child == 0)
        return sendThenExecOn(program, fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int replyThenExec(const char* program, const char* socketPath) {
    const int listener = listenAt(socketPath);
    if (listener < 0)
        return 1;
    std::puts("listening");
    const int connection = readable(listener, 8000) ? ::accept(listener, nullptr, nullptr) : -1;
    uint8_t request[wire::receiveBufferSize];
    if (connection < 0 || !readable(connection, 8000) ||
        ::recv(connection, request, sizeof request, 0) <= 0) {
        std::puts("no request");
        return 1;
    }
    auto reply = wire::encodeMessage(kReply, 0, 0, platform::MACH_MSG_TYPE_MOVE_SEND_ONCE, 0,
                                     wire::replyMessageID);
    if (!reply || ::send(connection, reply->buffer.get(), reply->size, MSG_NOSIGNAL) < 0)
        return 1;
    return execAwait(program, connection);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pass" && argc == 3)
        return passConnection(argv[2]);
    if (mode == "via-child" && argc == 4)
        return viaChild(argv[2], argv[3]);
    if (mode == "inherit" && argc == 4)
        return inherit(argv[2], argv[3]);
    if (mode == "answer-then-exec" && argc == 4)
        return answerThenExec(argv[2], argv[3]);
    if ((mode == "send-then-exec" || mode == "child-send-then-exec") && argc == 4)
        return sendThenExec(argv[2], argv[3], mode == "child-send-then-exec");
    if (mode == "reply-then-exec" && argc == 4)
        return replyThenExec(argv[2], argv[3]);
    if (mode == "race" && argc == 5)
        return race(argv[2], argv[3], argv[4]);
    if (mode == "await" && argc == 3) {
        std::puts("running");
        const int fd = static_cast<int>(std::strtol(argv[2], nullptr, 10));
        const int status = printReply(fd, 10000);
        // Alive until standard input closes (at once for /dev/null), so a peer still
        // checking who sent what arrived finds this process running.
        pollfd input{0, POLLIN, 0};
        char byte = 0;
        while (::poll(&input, 1, 10000) > 0 && ::read(0, &byte, 1) > 0) {
        }
        return status;
    }
    if (mode == "sleep" && argc == 3) {
        const long seconds = std::strtol(argv[2], nullptr, 10);
        for (long i = 0; i < seconds * 10 && i < 600; ++i)
            ::usleep(100000);
        return 0;
    }
    std::fputs("usage: qvd-sender-probe MODE ...\n", stderr);
    return 2;
}
