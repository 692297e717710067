/*
 * Keeps launch at login as a desktop entry file in the user's autostart folder. The file itself is
 * the only record: status() reads and judges it on each call, registering replaces it whole, and
 * unregistering deletes it, so edits made by the user or the desktop are seen at once. entryPath()
 * is the common root of all three, and an empty path means there is nowhere to keep an entry.
 * manualStart() touches no entry; it serves desktops that would ignore one, with lines for their
 * own configuration. Failure texts are picked in Chinese or English from the environment.
 */
#include "platform/linux/desktop/XdgAutostartLoginItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/sys/ChildProcess.h"
#include "platform/linux/desktop/DesktopEntry.h"
#include "platform/linux/desktop/DesktopSession.h"
#include "platform/linux/desktop/EnvironmentLocale.h"
#include "platform/linux/sys/Directories.h"
#include "platform/linux/sys/FileDescriptors.h"

namespace platform {
XdgAutostartLoginItem::XdgAutostartLoginItem(std::string bundleIdentifier,
                                             std::string executablePath, EnvironmentLookup env,
                                             bool available)
    : bundleIdentifier_(std::move(bundleIdentifier)),
      executablePath_(std::move(executablePath)),
      env_(std::move(env)),
      available_(available) {}

// With a configuration home of /home/ann/.config and the identifier org.example.helper this gives
// /home/ann/.config/autostart/org.example.helper.desktop.
std::string XdgAutostartLoginItem::entryPath() const {
    const std::string config = XdgDirectories::configHome(env_);
    if (config.empty())
        return {};
    return config + "/autostart/" + bundleIdentifier_ + ".desktop";
}

// The keys set here are those status() judges: Exec must survive being split again into arguments,
// hence the quoting, and the autostart key is written as true so that registering also undoes an
// earlier switch-off.
std::string XdgAutostartLoginItem::entryText() const {
    DesktopEntry entry;
    entry.set("Type", "Application");
    entry.set("Name", "Quelna Virtual Display");
    entry.set("Name[zh_CN]", "奎纳虚拟显示器");
    entry.set("Exec", DesktopEntry::quoteExecArgument(executablePath_));
    entry.set("Terminal", "false");
    entry.set("X-GNOME-Autostart-enabled", "true");
    return entry.serialize();
}

LoginItemStatus XdgAutostartLoginItem::status() {
    const std::string path = entryPath();
    if (path.empty())
        return LoginItemStatus::notRegistered;
    // An entry that cannot be opened, for whatever reason, counts as not registered.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return LoginItemStatus::notRegistered;
    std::stringstream text;
    text << in.rdbuf();
    auto entry = DesktopEntry::parse(text.str());
    if (!entry)
        return LoginItemStatus::notFound;
    // Tested before the program is looked up, so an entry that is switched off and also names a
    // missing program reports requiresApproval, not notFound.
    if (entry->isTrue("Hidden") || entry->isFalse("X-GNOME-Autostart-enabled")) {
        return LoginItemStatus::requiresApproval;
    }
    auto exec = entry->value("Exec");
    auto args = exec ? DesktopEntry::splitExec(*exec) : std::nullopt;
    // Only the first word of Exec, the program, has to be found; a missing, unsplittable or empty
    // Exec ends here too.
    if (!args || args->empty() || !ChildProcess::findExecutable(args->front(), env_)) {
        return LoginItemStatus::notFound;
    }
    return LoginItemStatus::enabled;
}

namespace {

// The error number is passed in rather than read from errno here, because building the text may
// itself change errno.
std::string writeError(const EnvironmentLookup& env, const std::string& path, int err) {
    return EnvironmentLocale::pick(env, "无法写入 ", "Could not write ") + path +
           EnvironmentLocale::pick(env, "：", ": ") + EnvironmentLocale::describeErrno(env, err);
}

}  // namespace

bool XdgAutostartLoginItem::registerAndReturnError(std::string& errorDescription) {
    const std::string path = entryPath();
    if (path.empty()) {
        errorDescription = EnvironmentLocale::pick(env_, "不知道自动启动项应放在哪个配置文件夹。",
                                                   "No configuration folder is known for the "
                                                   "autostart entry.");
        return false;
    }
    if (executablePath_.empty()) {
        errorDescription = EnvironmentLocale::pick(env_, "不知道本程序自身的路径。",
                                                   "The helper's own program path is unknown.");
        return false;
    }
    // The path always holds "/autostart/", so a slash is found and this is the autostart folder,
    // which a fresh account may not have yet.
    const std::string directory = path.substr(0, path.rfind('/'));
    if (const SysStatus made = makeDirectories(directory, 0700); !made) {
        errorDescription = EnvironmentLocale::pick(env_, "无法创建 ", "Could not create ") +
                           directory + EnvironmentLocale::pick(env_, "：", ": ") +
                           EnvironmentLocale::describeErrno(env_, made.error().code);
        return false;
    }
    // The temporary file sits in the same folder because rename() cannot cross file systems; the
    // pid keeps two processes registering at once apart.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        // The entry is what the user knows of, not the temporary file beside it.
        errorDescription = writeError(env_, path, errno);
        return false;
    }
    // The data is flushed before the rename, so that the entry's name should not come to stand for
    // a file whose contents were lost in a crash.
    const bool written = writeAll(fd, entryText()) && ::fsync(fd) == 0;
    // Saved at once, as close() below may overwrite errno.
    const int writeErrno = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // When the write went well, the failure is the rename's and errno is still its own;
        // otherwise the number saved before close() applies. Either way it is taken before
        // unlink() can change it.
        const int err = written ? errno : writeErrno;
        ::unlink(temporary.c_str());
        errorDescription = writeError(env_, path, err);
        return false;
    }
    return true;
}

bool XdgAutostartLoginItem::unregisterAndReturnError(std::string& errorDescription) {
    const std::string path = entryPath();
    if (path.empty()) {
        errorDescription = EnvironmentLocale::pick(env_, "不知道自动启动项应放在哪个配置文件夹。",
                                                   "No configuration folder is known for the "
                                                   "autostart entry.");
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        // Removing an entry that does not exist is reported as a failure too, with its own wording
        // instead of a system error.
        errorDescription = err == ENOENT
                               ? EnvironmentLocale::pick(env_, "尚未设置登录时自动启动。",
                                                         "Launch at Login is not registered.")
                               : EnvironmentLocale::pick(env_, "无法删除 ", "Could not remove ") +
                                     path + EnvironmentLocale::pick(env_, "：", ": ") +
                                     EnvironmentLocale::describeErrno(env_, err);
        return false;
    }
    return true;
}

namespace {

// A word for sway's and i3's exec, which hand the rest of the line to sh -c.
std::string shellWord(const std::string& text) {
    // Only characters that mean nothing to a shell pass unquoted. An empty text is not plain, so
    // it becomes '' and still counts as a word.
    const bool plain = !text.empty() && text.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789/._-+") == std::string::npos;
    if (plain)
        return text;
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// "~/..." for a path in the home folder, as a person would type it.
std::string shortened(const EnvironmentLookup& env, const std::string& path) {
    const std::string home = XdgDirectories::homeDirectory(env);
    // The slash is part of the comparison, so with the home /home/ann the path
    // /home/ann/.config/sway/config becomes ~/.config/sway/config, while /home/anna/x stays as it
    // is.
    if (!home.empty() && home != "/" && path.compare(0, home.size() + 1, home + "/") == 0)
        return "~" + path.substr(home.size());
    return path;
}

}  // namespace

std::optional<LoginItemManualStart> XdgAutostartLoginItem::manualStart() const {
    const DesktopSession desktop = DesktopSession::detect(env_);
    // No value tells the caller that the autostart entry is enough on this desktop.
    if (desktop.runsAutostartEntries())
        return std::nullopt;
    LoginItemManualStart start;
    start.desktop = desktop.name;
    start.configFile = shortened(env_, desktop.configFile(env_));
    // i3 would show a busy pointer until the program maps a window, which it never does.
    const std::string exec = desktop.kind == DesktopKind::i3 ? "exec --no-startup-id " : "exec ";
    start.line = exec + shellWord(executablePath_);
    // The alternative to a line for this program alone: dex -a starts the autostart entries, the
    // one written here among them.
    start.startAllLine = exec + "dex -a";
    return start;
}

}  // namespace platform
