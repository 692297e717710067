/*
 * Moves a file or folder into a trash folder on its own file system, with a .trashinfo record of
 * where it came from. trashItem() normalises the path, and targetFor() finds or creates the trash
 * for the item's device. A name is then claimed by creating its record exclusively, and the item
 * is renamed into place last. A record whose move did not succeed is removed again. Failures
 * return false with a text in errorDescription, which a successful call leaves untouched.
 */
#include "platform/linux/desktop/FreedesktopTrash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/linux/desktop/EnvironmentLocale.h"
#include "platform/linux/sys/Directories.h"
#include "platform/linux/sys/FileDescriptors.h"

namespace platform {
namespace {

// One folder (its parent must exist), not a symbolic link.
bool makeDirectory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0)
        return true;
    // An existing folder is fine, so EEXIST goes on to check what is really there.
    if (errno != EEXIST)
        return false;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is refused.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The trash's own folders must be real folders, not symbolic links to somewhere else.
bool makeTrashDirectories(const std::string& path, mode_t mode) {
    if (const SysStatus made = makeDirectories(path, mode); !made) {
        // The caller builds its message from errno, so the code carried by the status is copied
        // there.
        errno = made.error().code;
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        // lstat succeeded and left no error of its own, so one is set for the caller's message.
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// "/a/b" gives "/a" and "/a" gives "/", so climbing with it ends at "/".
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Absolute, `.` and `..` resolved, no trailing slash.
std::string lexicallyNormal(const std::string& path) {
    // Works on the text alone, without looking at the disk. A trailing slash can survive
    // normalisation and must go: trashItem() takes the name after the last slash, and lstat would
    // follow a link written as "link/".
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// A trash folder we may use: a real directory (no symbolic link) owned by us, closed to others.
bool isOwnPrivateDirectory(const std::string& path) {
    struct stat st {};
    // The mask 0077 covers all group and other permission bits: 0700 passes, 0750 does not.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 0077) == 0;
}

}  // namespace

FreedesktopTrash::FreedesktopTrash(EnvironmentLookup env) : env_(std::move(env)) {}

std::string FreedesktopTrash::homeTrashDirectory() const {
    const std::string data = XdgDirectories::dataHome(env_);
    // Empty when there is no data folder; targetFor() then goes straight to the volume's trash.
    return data.empty() ? std::string{} : data + "/Trash";
}

// Encodes byte by byte and leaves slashes alone, so "a b/é" in UTF-8 becomes "a%20b/%C3%A9".
std::string FreedesktopTrash::encodePath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        // A signed char could be negative, and c >> 4 would then index before the start of the hex
        // table.
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || std::strchr("-_.!~*'()/", c) != nullptr;
        // strchr also matches the terminating zero of its string, so a zero byte needs its own
        // test.
        if (keep && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Local time without a zone; for a four-digit year the text is 19 characters and fits the buffer.
std::string FreedesktopTrash::deletionDate(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return buffer;
}

// With n = 2, "Photo.png" becomes "Photo 2.png" and "a.tar.gz" becomes "a.tar 2.gz". A name whose
// only dot comes first has no extension: ".bashrc" becomes ".bashrc 2".
std::string FreedesktopTrash::candidateName(const std::string& name, unsigned n) {
    if (n <= 1)
        return name;
    // Keep the extension, so a bundle stays "….app".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + " " + std::to_string(n);
    return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}

// Picks by device because rename() cannot cross file systems. The home trash is used when it
// shares the item's device, otherwise a trash at the top of the item's volume. The folders are
// created here, so a returned target has its files and info folders.
std::optional<FreedesktopTrash::Target> FreedesktopTrash::targetFor(const std::string& absolutePath,
                                                                    dev_t device,
                                                                    std::string& errorDescription) {
    const std::string home = homeTrashDirectory();
    if (!home.empty()) {
        // The home trash's device is that of its nearest existing ancestor.
        std::string probe = home;
        struct stat st {};
        // The trash may not exist yet, so its device is read from the closest folder above it that
        // does.
        while (::stat(probe.c_str(), &st) != 0 && probe != "/")
            probe = parentOf(probe);
        if (st.st_dev == device) {
            if (!makeTrashDirectories(home + "/files", 0700) ||
                !makeTrashDirectories(home + "/info", 0700)) {
                errorDescription = EnvironmentLocale::pick(env_, "无法创建废纸篓文件夹 ",
                                                           "Could not create the trash folder ") +
                                   home + EnvironmentLocale::pick(env_, "：", ": ") +
                                   EnvironmentLocale::describeErrno(env_, errno);
                return std::nullopt;
            }
            // An empty topdir marks the home trash, for which trashItem() records the absolute
            // path.
            return Target{home, {}};
        }
    }
    // The top directory of the item's mount: the highest ancestor on the same device.
    std::string topdir = parentOf(absolutePath);
    // For /mnt/usb/a/b.txt with a volume mounted at /mnt/usb, topdir starts as /mnt/usb/a, climbs
    // to /mnt/usb, and stops because /mnt is on another device.
    for (;;) {
        if (topdir == "/")
            break;
        const std::string up = parentOf(topdir);
        struct stat st {};
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != device)
            break;
        topdir = up;
    }
    const std::string uid = std::to_string(::getuid());
    // Emptied for the root so that the paths below start with one slash, as in "/.Trash".
    const std::string base = topdir == "/" ? std::string{} : topdir;
    const std::string shared = base + "/.Trash";
    struct stat st {};
    // The shared folder counts only if it is a real folder with the sticky bit, which keeps users
    // from renaming or deleting each other's entries.
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        const std::string own = shared + "/" + uid;
        // makeDirectory() accepts a folder that already exists, so owner and permissions are
        // checked before anything is put inside.
        if (makeDirectory(own, 0700) && isOwnPrivateDirectory(own) &&
            makeDirectory(own + "/files", 0700) && makeDirectory(own + "/info", 0700)) {
            return Target{own, topdir};
        }
    }
    // Tried when the shared folder is absent or unusable; for user 1000 on /mnt/usb this is
    // /mnt/usb/.Trash-1000.
    const std::string own = base + "/.Trash-" + uid;
    if (makeDirectory(own, 0700) && isOwnPrivateDirectory(own) &&
        makeDirectory(own + "/files", 0700) && makeDirectory(own + "/info", 0700)) {
        return Target{own, topdir};
    }
    errorDescription = EnvironmentLocale::pick(env_, "此卷上没有可用的废纸篓文件夹：",
                                               "No usable trash folder on the volume of ") +
                       absolutePath;
    return std::nullopt;
}

bool FreedesktopTrash::trashItem(const std::string& path, std::string& resultingPath,
                                 std::string& errorDescription) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) {
            errorDescription = EnvironmentLocale::describeErrno(env_, errno);
            return false;
        }
        absolute = std::string(cwd) + "/" + path;
    }
    absolute = lexicallyNormal(absolute);
    // lstat describes a symbolic link itself, so the link is trashed and not what it points to.
    struct stat st {};
    if (absolute == "/" || ::lstat(absolute.c_str(), &st) != 0) {
        errorDescription = absolute == "/"
                               ? EnvironmentLocale::pick(env_, "根文件夹不能移入废纸篓。",
                                                         "The root folder cannot be trashed.")
                               : EnvironmentLocale::describeErrno(env_, errno);
        return false;
    }
    auto target = targetFor(absolute, st.st_dev, errorDescription);
    if (!target)
        return false;
    const std::string trash = target->directory;
    // The added slash keeps a neighbour such as "Trash2" from matching. The trash folder itself is
    // refused too, as it cannot be moved into itself.
    if (absolute == trash || absolute.starts_with(trash + "/")) {
        errorDescription = EnvironmentLocale::pick(env_, "该项目已在废纸篓中。",
                                                   "The item is already in the Trash.");
        return false;
    }

    // On a volume the path is recorded relative to its top: /mnt/usb/a/b.txt under /mnt/usb gives
    // a/b.txt, the + 1 skipping the slash. The root is its own slash, so there only one character
    // is cut.
    std::string original = absolute;
    if (!target->topdir.empty() && target->topdir != "/")
        original = absolute.substr(target->topdir.size() + 1);
    else if (!target->topdir.empty())
        original = absolute.substr(1);
    const std::string info = "[Trash Info]\nPath=" + encodePath(original) +
                             "\nDeletionDate=" + deletionDate(std::time(nullptr)) + "\n";

    const std::string name = absolute.substr(absolute.rfind('/') + 1);
    // Tries the plain name, then numbered ones up to 9999. Record and item share the candidate
    // name, which is what pairs them.
    for (unsigned n = 1; n < 10000; ++n) {
        const std::string candidate = candidateName(name, n);
        const std::string infoPath = trash + "/info/" + candidate + ".trashinfo";
        // O_EXCL makes creation the claim on the name: of two processes trying it at once, one
        // gets EEXIST and moves on.
        const int fd =
            ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            errorDescription = EnvironmentLocale::pick(env_, "无法写入 ", "Could not write ") +
                               infoPath + EnvironmentLocale::pick(env_, "：", ": ") +
                               EnvironmentLocale::describeErrno(env_, errno);
            return false;
        }
        const std::string filePath = trash + "/files/" + candidate;
        struct stat existing {};
        // rename() would silently replace an existing file, so the place must be free first.
        if (::lstat(filePath.c_str(), &existing) == 0) {
            // A stray file without info: leave both alone and take the next name.
            ::close(fd);
            ::unlink(infoPath.c_str());
            continue;
        }
        // The record is written and synced before the move, so an item does not reach the trash
        // without its origin on record.
        const bool written = writeAll(fd, info) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            errorDescription = EnvironmentLocale::pick(env_, "无法写入 ", "Could not write ") +
                               infoPath + EnvironmentLocale::pick(env_, "：", ": ") +
                               EnvironmentLocale::describeErrno(env_, errno);
            ::unlink(infoPath.c_str());
            return false;
        }
        if (::rename(absolute.c_str(), filePath.c_str()) != 0) {
            // The message is built before unlink, which could overwrite errno.
            errorDescription = EnvironmentLocale::describeErrno(env_, errno);
            ::unlink(infoPath.c_str());
            return false;
        }
        resultingPath = filePath;
        return true;
    }
    errorDescription = EnvironmentLocale::pick(env_, "废纸篓中已没有可给它的名称：",
                                               "No free name in the Trash for ") +
                       name;
    return false;
}

}  // namespace platform
