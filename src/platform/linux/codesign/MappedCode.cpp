/*
 * Turns the text of a process's memory map into distinct executable regions, then decides whether
 * each may be there. The parser gives no list at all when a line is malformed. The judge tries
 * plain identity matches first, then root's ownership of the file and of the folders above it,
 * then the caller's callback. Files and folders found to be root's are kept in two bounded caches
 * under one mutex, which is not held during file system calls, recursion or the callback.
 */
#include "platform/linux/codesign/MappedCode.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>

namespace platform {
namespace {

// Succeeds only when the entire text is a number that fits T: in base 16 "fd" gives 253, while
// "fd:", an empty text or an overflow fails.
template <typename T>
bool number(std::string_view text, T& value, int base = 10) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

// Takes the next space-separated field off the front of line.
std::string_view field(std::string_view& line) {
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    // Without a further space, find gives npos and min takes the rest of the line; an exhausted
    // line yields an empty field.
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view value = line.substr(0, end);
    line.remove_prefix(end);
    return value;
}

// Owned by root and closed to writing by anyone else.
bool rootOnly(const struct stat& st) {
    // Group write is refused whatever the group: mode 0755 passes, 0775 does not.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::vector<MappedCode::Region>> MappedCode::executableRegions(
    std::string_view maps) {
    std::vector<Region> regions;
    while (!maps.empty()) {
        const std::size_t end = std::min(maps.find('\n'), maps.size());
        std::string_view line = maps.substr(0, end);
        maps.remove_prefix(std::min(end + 1, maps.size()));
        if (line.empty())
            continue;
        const std::string_view range = field(line);
        const std::string_view perms = field(line);
        const std::string_view offset = field(line);
        const std::string_view device = field(line);
        const std::string_view inode = field(line);
        // The path is the rest of the line, not a field, since it may contain spaces.
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        const std::size_t colon = device.find(':');
        Region region;
        // Checked before the execute bit, so a bad line fails the whole text even when its region
        // is not executable.
        if (range.find('-') == std::string_view::npos || perms.size() != 4 || offset.empty() ||
            colon == std::string_view::npos || !number(device.substr(0, colon), region.major, 16) ||
            !number(device.substr(colon + 1), region.minor, 16) || !number(inode, region.inode))
            return std::nullopt;
        if (perms[2] != 'x')
            continue;
        region.path = std::string(line);
        if (std::find(regions.begin(), regions.end(), region) == regions.end())
            regions.push_back(std::move(region));
    }
    return regions;
}

bool MappedCode::isRootsLibrary(const Region& region) {
    // The kernel shows paths resolved, so ".." or a trailing note means something else.
    if (region.path.empty() || region.path.front() != '/' ||
        region.path.find("/../") != std::string::npos ||
        region.path.find("/./") != std::string::npos || region.path.ends_with(" (deleted)"))
        return false;
    {
        MutexLock lock(mutex_);
        if (std::find(trusted_.begin(), trusted_.end(), region) != trusted_.end())
            return true;
    }
    // The file at that path must be the one mapped (not another seen through a namespace of
    // the sender's), root's, and in folders only root may change.
    struct stat st {};
    if (::stat(region.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !rootOnly(st) ||
        st.st_ino != region.inode || major(st.st_dev) != region.major ||
        minor(st.st_dev) != region.minor)
        return false;
    const std::size_t slash = region.path.rfind('/');
    // "/usr/lib/a.so" leaves "/usr/lib"; "/a.so" has its slash at 0 and keeps "/".
    if (!isRootOnlyFolder(region.path.substr(0, slash == 0 ? 1 : slash)))
        return false;
    MutexLock lock(mutex_);
    // When full, the entry added first goes; a hit does not renew it. Refusals are not kept, so
    // they are tested afresh.
    if (trusted_.size() >= capacity_)
        trusted_.erase(trusted_.begin());
    trusted_.push_back(region);
    return true;
}

// The folder and every one above it: real folders, root's, closed to everyone else.
bool MappedCode::isRootOnlyFolder(const std::string& folder) {
    {
        MutexLock lock(mutex_);
        if (std::find(trustedFolders_.begin(), trustedFolders_.end(), folder) !=
            trustedFolders_.end())
            return true;
    }
    struct stat st {};
    // lstat does not follow links, so a folder that is a symbolic link is refused.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !rootOnly(st))
        return false;
    // Climbs from "/usr/lib" to "/usr" to "/" and ends there; a folder is cached only after those
    // above it passed.
    if (folder != "/") {
        const std::size_t slash = folder.rfind('/');
        if (slash == std::string::npos || !isRootOnlyFolder(folder.substr(0, slash == 0 ? 1 : slash)))
            return false;
    }
    MutexLock lock(mutex_);
    if (trustedFolders_.size() >= capacity_)
        trustedFolders_.erase(trustedFolders_.begin());
    trustedFolders_.push_back(folder);
    return true;
}

bool MappedCode::onlyTrustedCode(const std::vector<Region>& regions, dev_t imageDevice,
                                 ino_t imageInode, std::string* refused, const Voucher& vouch) {
    for (const Region& region : regions) {
        if (region.inode == imageInode && region.major == major(imageDevice) &&
            region.minor == minor(imageDevice) && !region.path.empty() &&
            region.path.front() == '/')
            continue;
        if (region.inode == 0 && (region.path == "[vdso]" || region.path == "[vsyscall]"))
            continue;
        // Inode 0 means no file backs the region, so it is refused without asking. The callback
        // runs only when the root test fails, and an empty one accepts nothing.
        if (region.inode != 0 && (isRootsLibrary(region) || (vouch && vouch(region))))
            continue;
        if (refused)
            *refused = region.path.empty() ? "anonymous executable memory" : region.path;
        return false;
    }
    return true;
}

}  // namespace platform
