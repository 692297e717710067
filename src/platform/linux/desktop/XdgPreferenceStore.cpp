/*
 * Keeps preferences as one JSON object in a file, with a full copy in memory that all reads are
 * answered from. The constructor clears leftover temporary files and loads the file; each set
 * changes the copy and then rewrites the whole file through a temporary one and a rename. If that
 * fails, the value stays in memory and dirty_ is raised, so that synchronize() writes again
 * instead of reloading. The mutex guards the entries and dirty_, and the methods ending in
 * UnderLock expect it to be held already. File access goes through ops_, which tests can replace.
 */
#include "platform/linux/desktop/XdgPreferenceStore.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <random>

#include "json/Json.h"
#include "platform/linux/sys/XdgDirectories.h"

namespace platform {

namespace {

// Shared by the writer that names temporary files and the sweep that recognises them; the two must
// agree or leftovers are never found.
constexpr std::string_view kTemporaryInfix = ".tmp.";

// JSON text of any parsed value, so keys this program does not understand are written back.
void appendValue(std::string& out, const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::null:
            out += "null";
            return;
        case json::Kind::boolean:
            out += value.asBool().value_or(false) ? "true" : "false";
            return;
        case json::Kind::integer:
            // Signed, then unsigned, then floating point: the exact forms are tried first, so
            // large integers are not rounded while either of them can hold the value.
            if (auto i = value.asInt64()) {
                out += std::to_string(*i);
            } else if (auto u = value.asUint64()) {
                out += std::to_string(*u);
            } else {
                json::appendNumber(out, value.asDouble().value_or(0));
            }
            return;
        case json::Kind::number:
            json::appendNumber(out, value.asDouble().value_or(0));
            return;
        case json::Kind::string:
            json::appendString(out, value.asString().value_or(""));
            return;
        case json::Kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.elements()) {
                if (!first)
                    out += ',';
                first = false;
                appendValue(out, element);
            }
            out += ']';
            return;
        }
        case json::Kind::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.members()) {
                if (!first)
                    out += ',';
                first = false;
                json::appendString(out, key);
                out += ':';
                appendValue(out, member);
            }
            out += '}';
            return;
        }
    }
}

// Numbers carry only their kind here, and null, arrays and objects become other. Their content is
// not lost, because the entry keeps the JSON text from appendValue() beside this value and that
// text is what gets written back.
PreferenceValue preferenceValueOf(const json::Value& value) {
    PreferenceValue result;
    switch (value.kind()) {
        case json::Kind::string:
            result.kind = PreferenceValue::Kind::string;
            result.text = std::string(value.asString().value_or(""));
            break;
        case json::Kind::boolean:
            result.kind = PreferenceValue::Kind::boolean;
            result.flag = value.asBool().value_or(false);
            break;
        case json::Kind::integer:
        case json::Kind::number:
            result.kind = PreferenceValue::Kind::number;
            break;
        default:
            result.kind = PreferenceValue::Kind::other;
            break;
    }
    return result;
}

// The identifier becomes a folder name, so anything that could lead elsewhere, such as ".." or
// "a/b", is refused, as is a NUL, which would cut the path short in a system call.
bool isSinglePathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// "<file>.tmp.<pid>.<n>": the writer's pid, or nullopt when the name is not of that form.
std::optional<pid_t> temporaryWriterPid(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    std::string_view rest = name.substr(prefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The prefix matched but no usable pid follows, and 0 tells the sweep that there is no writer
    // to wait for. With the prefix "p.json.tmp.", the name "p.json.tmp.412.73" gives 412, since
    // parsing stops at the dot, and "p.json.tmp.x" gives 0.
    if (ec != std::errc() || end == rest.data() || pid <= 0)
        return pid_t{0};
    return pid;
}

}  // namespace

std::optional<std::string> XdgPreferenceStore::preferencesPath(
    std::string_view bundleIdentifier, const EnvironmentLookup& environment) {
    if (!isSinglePathComponent(bundleIdentifier))
        return std::nullopt;
    std::string config;
    // Relative values of XDG_CONFIG_HOME are invalid and ignored.
    if (auto xdg = environment("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
        config = *xdg;
    } else if (auto home = environment("HOME"); home && !home->empty() && (*home)[0] == '/') {
        config = *home;
        // Trailing slashes are dropped before joining, so /home/ann// becomes /home/ann/.config; a
        // lone "/" is kept.
        while (config.size() > 1 && config.back() == '/')
            config.pop_back();
        config += "/.config";
    } else {
        return std::nullopt;
    }
    while (config.size() > 1 && config.back() == '/')
        config.pop_back();
    return config + "/" + std::string(bundleIdentifier) + "/" + std::string(fileName);
}

std::shared_ptr<XdgPreferenceStore> XdgPreferenceStore::forBundleIdentifier(
    std::string_view bundleIdentifier) {
    // HOME is answered by homeDirectory() instead of the bare variable; other names come straight
    // from the environment.
    auto lookup = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") {
            std::string home = XdgDirectories::homeDirectory(XdgDirectories::processEnvironment());
            return home.empty() ? std::nullopt : std::optional<std::string>(std::move(home));
        }
        if (const char* value = std::getenv(name))
            return std::string(value);
        return std::nullopt;
    };
    // Without a usable path the store is still created, with an empty one: values then live in
    // memory only, and setting one answers false.
    return std::make_shared<XdgPreferenceStore>(
        preferencesPath(bundleIdentifier, lookup).value_or(""));
}

XdgPreferenceStore::XdgPreferenceStore(std::string filePath, std::shared_ptr<PreferenceFileOps> ops)
    : path_(std::move(filePath)),
      ops_(ops ? std::move(ops) : std::make_shared<PreferenceFileOps>()) {
    // Nothing else can use the store yet, but the two helpers below require the lock.
    MutexLock lock(mutex_);
    if (path_.empty())
        return;
    removeStaleTemporariesUnderLock();
    loadFromDiskUnderLock();
}

std::string XdgPreferenceStore::directory() const {
    // A bare file name lies in the current directory, and a file directly under the root must give
    // "/" rather than an empty string.
    auto slash = path_.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path_.substr(0, slash);
}

void XdgPreferenceStore::removeStaleTemporariesUnderLock() {
    const std::string dir = directory();
    const std::string prefix = path_.substr(path_.rfind('/') + 1) + std::string(kTemporaryInfix);
    const pid_t self = ops_->currentProcessId();
    for (const auto& name : ops_->listDirectory(dir)) {
        auto writer = temporaryWriterPid(name, prefix);
        if (!writer)
            continue;
        // A live writer (another store of this or another process) may be mid-write.
        if (*writer != 0 && (*writer == self || !ops_->processIsGone(*writer)))
            continue;
        // One that cannot be removed now is tried again when the next store opens.
        static_cast<void>(ops_->unlink(dir + "/" + name));
    }
}

void XdgPreferenceStore::loadFromDiskUnderLock() {
    // Cleared first, so a file that is missing, unreadable, malformed or not an object leaves the
    // store empty.
    entries_.clear();
    SysResult<std::string> text = ops_->readFile(path_, maxFileBytes);
    if (!text)
        return;
    auto document = json::Document::parse(*text);
    if (!document)
        return;
    json::Value root = document->root();
    if (root.kind() != json::Kind::object)
        return;
    for (const auto& [key, value] : root.members()) {
        Entry entry{std::string(key), preferenceValueOf(value), {}};
        // The text is kept for every entry, whatever its kind, so a later write can put back
        // values this class cannot interpret.
        appendValue(entry.json, value);
        // A repeated key: the last one wins, as a JSON reader would take it.
        bool replaced = false;
        // This keeps keys unique in entries_, which lookups and the written object rely on. For
        // {"a":1,"b":2,"a":3} the result is a=3, b=2, with a in its first place.
        for (auto& existing : entries_) {
            if (existing.key == entry.key) {
                existing = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            entries_.push_back(std::move(entry));
    }
}

// Steps run in a fixed order: write the temporary file, flush it, close it, rename it over the
// real one, flush the folder. A failure before the rename leaves the old file untouched.
SysStatus XdgPreferenceStore::persistUnderLock() {
    if (path_.empty())
        return SysError{0, "no preference file for this store"};
    std::string text = "{";
    bool first = true;
    for (const auto& entry : entries_) {
        if (!first)
            text += ',';
        first = false;
        json::appendString(text, entry.key);
        text += ':';
        text += entry.json;
    }
    text += "}\n";

    // Folder and file are created for the owner alone, 0700 here and 0600 below.
    const std::string dir = directory();
    if (SysStatus made = ops_->makeDirectories(dir, 0700); !made)
        return made;

    std::string temporary;
    std::optional<SysResult<UniqueFd>> opened;
    std::random_device random;
    // Only a taken name is worth another attempt; other errors end the loop at once. The loop
    // always runs at least once, so opened holds a result afterwards.
    for (int attempt = 0; attempt < 16 && (!opened || (!*opened && opened->error().code == EEXIST));
         ++attempt) {
        // For pid 412, counter 3 and random number 57 the name ends in ".tmp.412.357". The pid
        // comes first because the sweep reads it to tell whether the writer still runs.
        temporary = path_ + std::string(kTemporaryInfix) +
                    std::to_string(ops_->currentProcessId()) + "." +
                    std::to_string(++temporaryCounter_) + std::to_string(random() % 100000);
        opened.emplace(ops_->openExclusive(temporary, 0600));
    }
    if (!*opened)
        return opened->error();
    UniqueFd fd = std::move(opened->value());

    SysStatus outcome;
    size_t written = 0;
    // write() may take less than it was given: of 5000 bytes it might take 4096, and the next
    // round sends the other 904 from there. An answer of zero is made an error, or the loop might
    // never end.
    while (outcome && written < text.size()) {
        SysResult<size_t> n = ops_->write(fd.get(), text.data() + written, text.size() - written);
        if (!n) {
            outcome = n.error();
        } else if (*n == 0) {
            outcome = SysError{EIO, "write preferences: no progress"};
        } else {
            written += *n;
        }
    }
    if (outcome)
        outcome = ops_->fsync(fd.get());
    // Closed through the seam so that a failing close counts as a failed write.
    if (SysStatus closed = ops_->close(fd.release()); !closed && outcome)
        outcome = closed;
    // Reached with success only if writing, flushing and closing all worked, so an incomplete file
    // never replaces the good one. The first error is the one reported.
    if (outcome)
        outcome = ops_->rename(temporary, path_);
    if (!outcome) {
        static_cast<void>(ops_->unlink(temporary));
        return outcome;
    }
    // The rename is in place; without the directory sync it may not survive a power loss.
    return ops_->fsyncDirectory(dir);
}

// Answers whether the value reached the disk, not whether it was taken: after a failed write
// objectForKey() still returns the new value. The file is not read again first, so what is written
// is this store's copy alone.
bool XdgPreferenceStore::set(std::string_view key, PreferenceValue value, std::string json) {
    MutexLock lock(mutex_);
    Entry* target = nullptr;
    for (auto& entry : entries_) {
        if (entry.key == key)
            target = &entry;
    }
    if (target == nullptr) {
        entries_.push_back(Entry{std::string(key), {}, {}});
        // Taken after push_back, which may move the entries and would invalidate an earlier
        // pointer.
        target = &entries_.back();
    }
    target->value = std::move(value);
    target->json = std::move(json);
    dirty_ = !persistUnderLock().ok();
    return !dirty_;
}

// Answers with a copy made under the lock. Changes another process made to the file show up only
// after synchronize().
std::optional<PreferenceValue> XdgPreferenceStore::objectForKey(std::string_view key) {
    MutexLock lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry.key == key)
            return entry.value;
    }
    return std::nullopt;
}

// The value is stored twice, as typed data for reading and as escaped JSON text for the file; the
// two must describe the same value.
bool XdgPreferenceStore::setString(std::string_view key, std::string_view value) {
    PreferenceValue stored{PreferenceValue::Kind::string, std::string(value), false};
    std::string json;
    json::appendString(json, value);
    return set(key, std::move(stored), std::move(json));
}

bool XdgPreferenceStore::setBool(std::string_view key, bool value) {
    PreferenceValue stored{PreferenceValue::Kind::boolean, {}, value};
    return set(key, std::move(stored), value ? "true" : "false");
}

bool XdgPreferenceStore::removePersistentDomain() {
    MutexLock lock(mutex_);
    entries_.clear();
    dirty_ = false;
    if (path_.empty())
        return true;
    // A file that was never written counts as removed.
    if (SysStatus removed = ops_->unlink(path_); !removed && removed.error().code != ENOENT)
        return false;
    const std::string dir = directory();
    // Must come before the folder is removed, since rmdir refuses a folder that still holds
    // leftovers.
    removeStaleTemporariesUnderLock();
    // Best effort: the file is gone either way.
    static_cast<void>(ops_->fsyncDirectory(dir));
    // The folder is ours; it goes when nothing else is left in it.
    static_cast<void>(ops_->removeDirectory(dir));
    return true;
}

bool XdgPreferenceStore::synchronize() {
    MutexLock lock(mutex_);
    if (path_.empty())
        return false;
    // Unsaved values are written first, as the whole copy is this process's truth.
    if (dirty_) {
        // A reload here would throw away the values that failed to save, so success means they are
        // written, and the flag stays up for another try otherwise.
        dirty_ = !persistUnderLock().ok();
        return !dirty_;
    }
    // With nothing unsaved, the copy is replaced by what the file holds now, which picks up other
    // processes' changes.
    loadFromDiskUnderLock();
    return true;
}

}  // namespace platform
