/*
 * Reads what /proc says about one process and turns the text into numbers. The members reach each
 * file relative to one directory descriptor obtained by open, while the static parsers need only
 * text and so work without a live process. A parser fills its whole struct or yields nothing,
 * which the readers report as EINVAL. For repeated looks, the stat and statm files can be opened
 * once and handed back to their static readers.
 */
#include "platform/linux/sys/ProcFacts.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <charconv>
#include <vector>

namespace platform {
namespace {

// The number must fill the whole text: "12a" fails because parsing stops at the "a", and a value
// too large for T fails instead of wrapping.
template <typename T>
bool parseNumber(std::string_view text, T& value) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

// The whitespace-separated numbers after "\n<label>" (or at the very start).
template <std::size_t N>
bool lineNumbers(std::string_view text, std::string_view label, uint64_t (&values)[N]) {
    std::size_t at = text.starts_with(label) ? 0 : std::string_view::npos;
    if (at != 0) {
        // The leading newline ties the label to the start of a line, so a process named "Uid:" on
        // the Name line is not taken for the ids.
        const std::string key = "\n" + std::string(label);
        at = text.find(key);
        if (at == std::string_view::npos)
            return false;
        ++at;
    }
    std::size_t pos = at + label.size();
    for (std::size_t i = 0; i < N; ++i) {
        // Newlines are not skipped, so a line with fewer than N numbers leaves an empty piece and
        // fails instead of borrowing from the next line. Numbers beyond N are ignored.
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        std::size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        if (!parseNumber(text.substr(pos, end - pos), values[i]))
            return false;
        pos = end;
    }
    return true;
}

SysResult<std::string> readAll(int fd, std::size_t limit, const char* what) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return SysError::fromErrno(what);
        }
        if (n == 0)
            return text;
        // Checked before appending: a file of exactly limit bytes passes, and a longer one is an
        // error, never a silently cut text.
        if (text.size() + static_cast<std::size_t>(n) > limit)
            return SysError{EFBIG, what};
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<ProcStat> ProcStat::parse(std::string_view text) {
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    ProcStat stat;
    std::size_t pos = close + 1;
    // Fields 1 and 2 lie before the parenthesis, so counting starts at 3: in "7 (a b) S 1 7 7" the
    // "S" is field 3 and the "1" is field 4. Every field up to 23 must be present, even those not
    // stored.
    for (int field = 3; field <= 23; ++field) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        std::size_t end = pos;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n')
            ++end;
        const std::string_view value = text.substr(pos, end - pos);
        if (value.empty())
            return std::nullopt;
        bool ok = true;
        switch (field) {
            case 3:
                ok = value.size() == 1;
                stat.state = value[0];
                break;
            case 4: ok = parseNumber(value, stat.parentPid); break;
            case 6: {
                // A session id is a pid; "-1"-style values do not occur for live processes.
                int64_t session = 0;
                // Read as signed so that a minus sign does not reject the whole line; the cast
                // would turn -1 into 4294967295.
                ok = parseNumber(value, session);
                stat.session = static_cast<uint32_t>(session);
                break;
            }
            case 22: ok = parseNumber(value, stat.startTime); break;
            case 23: ok = parseNumber(value, stat.virtualSize); break;
            default: break;
        }
        if (!ok)
            return std::nullopt;
        pos = end;
    }
    return stat;
}

std::optional<ProcIds> ProcIds::parse(std::string_view status) {
    uint64_t uids[2] = {}, gids[2] = {}, tracer[1] = {};
    if (!lineNumbers(status, "Uid:", uids) || !lineNumbers(status, "Gid:", gids) ||
        !lineNumbers(status, "TracerPid:", tracer))
        return std::nullopt;
    // The range is checked before narrowing, since 4294967296 cut to 32 bits would become user id
    // 0.
    for (uint64_t v : {uids[0], uids[1], gids[0], gids[1]})
        if (v > UINT32_MAX)
            return std::nullopt;
    if (tracer[0] > INT32_MAX)
        return std::nullopt;
    return ProcIds{static_cast<uint32_t>(uids[0]), static_cast<uint32_t>(uids[1]),
                   static_cast<uint32_t>(gids[0]), static_cast<uint32_t>(gids[1]),
                   static_cast<int32_t>(tracer[0])};
}

SysResult<ProcFacts> ProcFacts::open(pid_t pid) {
    if (pid <= 0)
        return SysError{ESRCH, "no such process"};
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return SysError::fromErrno(path);
    return ProcFacts(std::move(dir), pid);
}

SysResult<std::string> ProcFacts::read(const char* name, std::size_t limit) const {
    UniqueFd fd(::openat(dir_.get(), name, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return SysError::fromErrno(name);
    return readAll(fd.get(), limit, name);
}

SysResult<ProcStat> ProcFacts::stat() const {
    auto fd = openStat();
    if (!fd)
        return fd.error();
    return readStat(fd->get());
}

namespace {

SysResult<UniqueFd> openIn(int dir, const char* name) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return SysError::fromErrno(name);
    return fd;
}

// A held one-line /proc file read again from its start, in one read: the kernel formats
// it whole at once, far below the buffer. ESRCH once its process has gone.
SysResult<std::string_view> readLine(int fd, char* buffer, std::size_t size, const char* name) {
    ssize_t n;
    do {
        // Reading at offset 0 leaves the descriptor's position alone, so one held descriptor
        // serves any number of reads. The view returned points into the caller's buffer and lasts
        // only as long as that.
        n = ::pread(fd, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n < 0 ? SysError::fromErrno(name) : SysError{ESRCH, name};
    return std::string_view(buffer, static_cast<std::size_t>(n));
}

}  // namespace

SysResult<UniqueFd> ProcFacts::openStat() const {
    return openIn(dir_.get(), "stat");
}

SysResult<ProcStat> ProcFacts::readStat(int statFd) {
    char buffer[1024];
    const auto line = readLine(statFd, buffer, sizeof buffer, "stat");
    if (!line)
        return line.error();
    auto parsed = ProcStat::parse(*line);
    if (!parsed)
        return SysError{EINVAL, "stat: unreadable"};
    return *parsed;
}

SysResult<UniqueFd> ProcFacts::openStatm() const {
    return openIn(dir_.get(), "statm");
}

SysResult<uint64_t> ProcFacts::readSizePages(int statmFd) {
    char buffer[256];
    const auto line = readLine(statmFd, buffer, sizeof buffer, "statm");
    if (!line)
        return line.error();
    const std::string_view text = *line;
    uint64_t pages = 0;
    // For "2500 300 ..." the text before the first space gives 2500.
    if (!parseNumber(text.substr(0, text.find(' ')), pages))
        return SysError{EINVAL, "statm: unreadable"};
    return pages;
}

SysResult<ProcIds> ProcFacts::ids() const {
    auto status = read("status", 1 << 16);
    if (!status)
        return status.error();
    auto parsed = ProcIds::parse(*status);
    if (!parsed)
        return SysError{EINVAL, "status: unreadable"};
    return *parsed;
}

SysResult<std::string> ProcFacts::maps() const {
    // Eight times the default limit; a longer list fails with EFBIG rather than coming back
    // incomplete.
    return read("maps", 8 << 20);
}

SysResult<struct stat> ProcFacts::executableStatus() const {
    struct stat status {};
    // Flags of 0 follow the link, so the status is that of the program file, not of the link.
    if (::fstatat(dir_.get(), "exe", &status, 0) != 0)
        return SysError::fromErrno("exe");
    return status;
}

SysResult<UniqueFd> ProcFacts::openExecutable() const {
    UniqueFd fd(::openat(dir_.get(), "exe", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return SysError::fromErrno("exe");
    return fd;
}

SysResult<std::string> ProcFacts::executablePath() const {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(dir_.get(), "exe", buffer.data(), buffer.size());
    if (n <= 0)
        return SysError::fromErrno("exe");
    // readlinkat cuts a long link without an error, so a completely filled buffer counts as too
    // long. It also adds no terminator, hence the explicit length below.
    if (static_cast<std::size_t>(n) >= buffer.size())
        return SysError{ENAMETOOLONG, "exe"};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Effective ids come before real ones here, the reverse of ProcIds, and the compiler cannot catch
// a swap. Without a stat, the session and start-time words stay 0.
AuditToken ProcFacts::auditToken(pid_t pid, uint32_t effectiveUid, uint32_t effectiveGid,
                                 uint32_t realUid, uint32_t realGid, const ProcStat* stat) {
    AuditToken token{};
    token[0] = effectiveUid;
    token[1] = effectiveUid;
    token[2] = effectiveGid;
    token[3] = realUid;
    token[4] = realGid;
    token[kAuditTokenPidWord] = static_cast<uint32_t>(pid);
    if (stat) {
        token[6] = stat->session;
        // Only the low 32 bits fit, so a comparison with a full start time must cut that one the
        // same way.
        token[kAuditTokenStartTimeWord] = static_cast<uint32_t>(stat->startTime & 0xFFFFFFFFu);
    }
    return token;
}

}  // namespace platform
