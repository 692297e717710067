/*
 * Keeps a JSON file that says which desktop outputs each helper process holds, so that a later
 * helper can claim what an ended one left behind. The two updating methods share one cycle: check
 * the folder, take the lock on a sibling file, parse the entries, filter them, and rename a new
 * file over the old one. Processes are told apart by pid and start time together, so a reused pid
 * does not pass for the earlier process. Failures are quiet: a folder, lock or file that cannot be
 * used yields an empty list or no update.
 */
#include "platform/displaykit/OwnedOutputRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "json/Json.h"
#include "platform/linux/sys/ProcFacts.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

// Bounds on what is read back: the record is ours, but a bound costs nothing.
namespace {
constexpr size_t kMaxRecordBytes = 256 * 1024;
constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxOutputsPerEntry = 64;
constexpr size_t kMaxNameBytes = 256;
// A writer holds the lock for one small read and write; one that holds it longer (stopped,
// say) costs this record one update, not the caller's time.
constexpr auto kLockBound = std::chrono::milliseconds(500);
}  // namespace

// One helper's claim on outputs of one desktop instance. Several entries may name the same desktop
// when helpers run side by side.
struct OwnedOutputRecord::Entry {
    DesktopInstance desktop;
    pid_t helperPid = 0;
    uint64_t helperStartTime = 0;
    std::vector<std::string> outputs;
};

// 0 means the start time could not be read or the process is a zombie, so a process that has
// exited but was not yet reaped counts as ended.
uint64_t processStartTime(pid_t pid) {
    auto facts = ProcFacts::open(pid);
    if (!facts)
        return 0;
    auto stat = facts->stat();
    return stat && !stat->isZombie() ? stat->startTime : 0;
}

// A live pid is not enough: start time, user and program must all match too. An entry whose helper
// start time was noted as 0 is treated as ended, which lets its outputs be claimed.
bool runsTheHelper(pid_t pid, uint64_t startTime) {
    if (pid <= 1 || startTime == 0)
        return false;
    auto facts = ProcFacts::open(pid);
    if (!facts)
        return false;
    auto stat = facts->stat();
    if (!stat || stat->isZombie() || stat->startTime != startTime)
        return false;
    auto ids = facts->ids();
    if (!ids || !ids->belongsTo(::geteuid()))
        return false;
    // The same device and inode mean the same binary as this process. When they differ, for
    // example because the program file was replaced while the other helper ran, the base name
    // decides below. Linux appends " (deleted)" to the path of an unlinked executable, so that
    // suffix is cut first.
    if (auto exe = facts->executableStatus()) {
        struct stat self{};
        if (::stat("/proc/self/exe", &self) == 0 && self.st_dev == exe->st_dev &&
            self.st_ino == exe->st_ino) {
            return true;
        }
    }
    auto path = facts->executablePath();
    if (!path)
        return false;
    std::string_view text = *path;
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted))
        text.remove_suffix(deleted.size());
    const size_t slash = text.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? text : text.substr(slash + 1);
    return base == OwnedOutputRecord::kHelperProgram;
}

namespace {

bool desktopRuns(const DesktopInstance& d) {
    if (d.pid <= 0)
        return false;
    // Without a start time only the pid can be tested. Signal 0 delivers nothing, and EPERM still
    // proves that the process exists, under another user.
    if (d.startTime == 0)
        return ::kill(d.pid, 0) == 0 || errno == EPERM;
    return processStartTime(d.pid) == d.startTime;
}

// The folder, held open, when it is ours alone; invalid otherwise.
UniqueFd openOwnFolder(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return {};
    struct stat st{};
    // The checks run on the open descriptor, and later calls go through that same descriptor, so
    // the folder checked is the folder used. Any group or other permission bit disqualifies it:
    // 0700 passes, while 0750 leaves 050 under the mask and fails.
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        return {};
    }
    return fd;
}

// Holds the writers' lock, taken within kLockBound, for as long as it lives.
class RecordLock {
  public:
    // The lock sits on a file of its own because the record is replaced by rename: a lock on the
    // record would stay with the old inode, and the next writer would lock a different one.
    RecordLock(int dirFd, const std::string& name) {
        UniqueFd fd(::openat(dirFd, name.c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        struct stat st{};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kLockBound;
        // Polls every 2 ms until the bound runs out; an error other than a busy lock or an
        // interrupted call gives up at once. fd_ is set only after success, so held() is true
        // exactly when the lock was obtained.
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        fd_ = std::move(fd);
    }
    bool held() const { return fd_.valid(); }

  private:
    UniqueFd fd_;  // closing it lets the lock go
};

std::optional<std::string> readOwnFile(int dirFd, const std::string& name) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO; the
    // regular file check then rejects it.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return std::nullopt;
    struct stat st{};
    // Group or other write permission disqualifies the file: 0644 passes, 0664 does not. The size
    // is checked before memory is allocated for it.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0 || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > kMaxRecordBytes) {
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // If the file ended early or a read failed, only the bytes actually read go to the parser,
    // without the zero padding.
    text.resize(got);
    return text;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that makes no progress counts as a failure; otherwise this loop could spin
        // forever.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The pid separates running processes and the counter separates calls within one. The salted clock
// value covers a later process that gets the same pid.
std::string uniqueSuffix() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t salt = std::random_device{}();
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
           std::to_string(salt ^ static_cast<uint64_t>(
                                     std::chrono::steady_clock::now().time_since_epoch().count()));
}

}  // namespace

OwnedOutputRecord::OwnedOutputRecord(std::string path, pid_t helperPid)
    : path_(std::move(path)),
      helperPid_(helperPid != 0 ? helperPid : ::getpid()),
      helperStartTime_(processStartTime(helperPid_)) {
    // "/run/a/rec" splits into "/run/a" and "rec", "/rec" into "/" and "rec", and a bare "rec"
    // into "." and "rec". A path ending in a slash leaves an empty name, which the other methods
    // treat as no record.
    const size_t slash = path_.rfind('/');
    if (slash == std::string::npos) {
        folder_ = ".";
        name_ = path_;
    } else {
        folder_ = slash == 0 ? "/" : path_.substr(0, slash);
        name_ = path_.substr(slash + 1);
    }
}

bool OwnedOutputRecord::usable() const {
    return !path_.empty() && !name_.empty() && openOwnFolder(folder_).valid();
}

// The desktop is left out of the comparison on purpose for callers: an entry this process wrote
// for another desktop is still its own.
bool OwnedOutputRecord::isSelf(const Entry& e) const {
    return e.helperPid == helperPid_ && e.helperStartTime == helperStartTime_;
}

// A missing or malformed file reads as no entries, while a malformed entry is skipped alone and
// the others survive.
std::vector<OwnedOutputRecord::Entry> OwnedOutputRecord::readEntries(int dirFd) const {
    std::vector<Entry> out;
    const std::optional<std::string> text = readOwnFile(dirFd, name_);
    if (!text)
        return out;
    auto doc = json::Document::parse(*text);
    if (!doc)
        return out;
    auto entries = doc->root().member("entries");
    if (!entries || entries->kind() != json::Kind::array)
        return out;
    for (const json::Value& v : entries->elements()) {
        if (out.size() >= kMaxEntries)
            break;
        auto desktop = v.member("desktop");
        auto desktopPid = v.member("desktopPid");
        auto desktopStart = v.member("desktopStartTime");
        auto helperPid = v.member("helperPid");
        auto helperStart = v.member("helperStartTime");
        auto outputs = v.member("outputs");
        if (!desktop || !desktop->asString() || !desktopPid || !desktopStart || !helperPid ||
            !helperStart || !outputs || outputs->kind() != json::Kind::array) {
            continue;
        }
        const auto dPid = desktopPid->asInt64();
        const auto dStart = desktopStart->asUint64();
        const auto hPid = helperPid->asInt64();
        const auto hStart = helperStart->asUint64();
        constexpr int64_t maxPid = std::numeric_limits<pid_t>::max();
        // Range checks come before the narrowing to pid_t, which could otherwise turn a large
        // number into some other pid. Zero and negative values must go as well, since kill() takes
        // them as process groups.
        if (!dPid || !dStart || !hPid || !hStart || *dPid <= 0 || *dPid > maxPid || *hPid <= 0 ||
            *hPid > maxPid) {
            continue;
        }
        Entry e;
        e.desktop = {std::string(*desktop->asString()), static_cast<pid_t>(*dPid), *dStart};
        e.helperPid = static_cast<pid_t>(*hPid);
        e.helperStartTime = *hStart;
        for (const json::Value& n : outputs->elements()) {
            auto name = n.asString();
            if (!name || name->empty() || name->size() > kMaxNameBytes)
                continue;
            if (e.outputs.size() >= kMaxOutputsPerEntry)
                break;
            if (std::find(e.outputs.begin(), e.outputs.end(), *name) == e.outputs.end())
                e.outputs.emplace_back(*name);
        }
        out.push_back(std::move(e));
    }
    return out;
}

namespace {

// The keys here must stay the same as those readEntries looks up, since it skips an entry that
// lacks one. A size above 1 means that something already follows the opening bracket, so a comma
// is due.
std::string recordText(const auto& entries) {
    std::string list = "[";
    for (const auto& e : entries) {
        if (list.size() > 1)
            list += ',';
        std::string names = "[";
        for (const std::string& n : e.outputs) {
            if (names.size() > 1)
                names += ',';
            json::appendString(names, n);
        }
        names += ']';
        std::string one;
        json::ObjectWriter w(one);
        w.string("desktop", e.desktop.address)
            .integer("desktopPid", e.desktop.pid)
            .unsignedInteger("desktopStartTime", e.desktop.startTime)
            .integer("helperPid", e.helperPid)
            .unsignedInteger("helperStartTime", e.helperStartTime)
            .raw("outputs", names);
        w.finish();
        list += one;
    }
    list += ']';
    std::string text;
    json::ObjectWriter w(text);
    w.raw("entries", list);
    w.finish();
    return text + "\n";
}

// Writes `text` as `name` in the folder: a fresh file of a unique name, synced, renamed over
// it, then the folder synced. Temporary files left by writers killed mid-way go first (the
// caller holds the lock, so no writer is at work).
void replaceFile(int dirFd, const std::string& name, const std::string& text) {
    const std::string prefix = name + ".tmp-";
    // The folder is opened again because closedir closes the descriptor handed to fdopendir, and
    // dirFd belongs to the caller. Names are gathered first and unlinked afterwards, so the folder
    // does not change while it is being read.
    if (UniqueFd listFd{::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) {
        if (DIR* dir = ::fdopendir(listFd.release())) {
            std::vector<std::string> stale;
            while (dirent* entry = ::readdir(dir)) {
                if (std::string_view(entry->d_name).starts_with(prefix))
                    stale.emplace_back(entry->d_name);
            }
            ::closedir(dir);
            for (const std::string& s : stale)
                ::unlinkat(dirFd, s.c_str(), 0);
        }
    }
    const std::string tmp = prefix + uniqueSuffix();
    UniqueFd fd(::openat(dirFd, tmp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return;
    // The data must reach the disk before the rename; otherwise a crash could leave the record's
    // name on an empty or partial file.
    if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
        fd.reset();
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return;
    }
    fd.reset();
    // The rename is atomic, so a reader without the lock sees either the whole old record or the
    // whole new one.
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return;
    }
    ::fsync(dirFd);
}

}  // namespace

// Claims the outputs noted for this desktop by this helper or by ended ones. Say this desktop has
// entries for an ended helper with A, a running one with B, and this helper with C: A and C are
// returned, B's entry stays, and one new entry for this helper lists A and C.
std::vector<std::string> OwnedOutputRecord::takeBack(const DesktopInstance& instance) {
    if (path_.empty() || name_.empty())
        return {};
    const UniqueFd dir = openOwnFolder(folder_);
    if (!dir)
        return {};
    const RecordLock lock(dir.get(), name_ + ".lock");
    if (!lock.held())
        return {};
    std::vector<Entry> entries = readEntries(dir.get());
    std::vector<std::string> taken;
    Entry mine{instance, helperPid_, helperStartTime_, {}};
    std::vector<Entry> kept;
    bool changed = false;
    for (Entry& e : entries) {
        const bool here = e.desktop == instance;
        if (here && (isSelf(e) || !runsTheHelper(e.helperPid, e.helperStartTime))) {
            for (std::string& n : e.outputs) {
                if (std::find(taken.begin(), taken.end(), n) == taken.end())
                    taken.push_back(std::move(n));
            }
            // Finding only this helper's own entry changes nothing, so the file need not be
            // rewritten.
            changed = changed || !isSelf(e);
            continue;
        }
        // Outputs do not outlive their desktop instance, so entries of an ended desktop are
        // dropped. Those of another running desktop are kept.
        if (!here && !desktopRuns(e.desktop)) {
            changed = true;
            continue;
        }
        kept.push_back(std::move(e));
    }
    // The claim is written under the same lock hold that read the old entries, so two helpers
    // starting together cannot both take the same names.
    if (changed) {
        mine.outputs = taken;
        if (mine.outputs.size() > kMaxOutputsPerEntry)
            mine.outputs.resize(kMaxOutputsPerEntry);
        kept.push_back(std::move(mine));
        replaceFile(dir.get(), name_, recordText(kept));
    }
    return taken;
}

// The given list replaces this helper's claim as a whole, and an empty list removes it. Entries of
// ended helpers on this desktop are left in place, so that takeBack can still find them.
void OwnedOutputRecord::write(const DesktopInstance& instance,
                              const std::vector<std::string>& outputs) {
    if (path_.empty() || name_.empty())
        return;
    const UniqueFd dir = openOwnFolder(folder_);
    if (!dir)
        return;
    const RecordLock lock(dir.get(), name_ + ".lock");
    if (!lock.held())
        return;
    std::vector<Entry> kept;
    for (Entry& e : readEntries(dir.get())) {
        if (isSelf(e))
            continue;
        if (!(e.desktop == instance) && !desktopRuns(e.desktop))
            continue;
        kept.push_back(std::move(e));
    }
    if (!outputs.empty()) {
        Entry mine{instance, helperPid_, helperStartTime_, outputs};
        if (mine.outputs.size() > kMaxOutputsPerEntry)
            mine.outputs.resize(kMaxOutputsPerEntry);
        kept.push_back(std::move(mine));
    }
    replaceFile(dir.get(), name_, recordText(kept));
}

// Works without the lock, since the record is only ever replaced whole. Ended helpers are passed
// over because their outputs are free to be taken back.
std::vector<std::string> OwnedOutputRecord::keptByOthers(const DesktopInstance& instance) const {
    if (path_.empty() || name_.empty())
        return {};
    const UniqueFd dir = openOwnFolder(folder_);
    if (!dir)
        return {};
    std::vector<std::string> out;
    for (const Entry& e : readEntries(dir.get())) {
        if (!(e.desktop == instance) || isSelf(e) ||
            !runsTheHelper(e.helperPid, e.helperStartTime)) {
            continue;
        }
        out.insert(out.end(), e.outputs.begin(), e.outputs.end());
    }
    return out;
}

}  // namespace platform
