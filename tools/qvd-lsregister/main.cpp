// qvd-lsregister: the helper's application-registration tool on Linux, over the user's
// desktop-entry database ($XDG_DATA_HOME/applications).
//   -u PATH  removes this helper's desktop entries ("me.vorlend.app.quelna.vd*.desktop")
//            whose program is PATH or lies inside it, then refreshes the database with
//            update-desktop-database when that is installed
//   -f PATH  registers PATH only where the desktop keeps entries for it; desktops keep
//            none for items in the Trash, so this changes nothing
// Exit status 0 on success, 1 when an entry could not be removed, 2 for bad arguments.

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/DisplayHelperIPC.h"
#include "platform/BundleInfo.h"
#include "platform/linux/sys/ChildProcess.h"
#include "platform/linux/desktop/DesktopEntry.h"
#include "platform/linux/sys/XdgDirectories.h"

namespace {

bool pointsInto(const std::string& program, const std::string& path) {
    return program == path || program.starts_with(path + "/");
}

int unregisterPath(const std::string& path) {
    const auto env = platform::XdgDirectories::processEnvironment();
    const std::string data = platform::XdgDirectories::dataHome(env);
    if (data.empty())
        return 0;
    const std::string folder = data + "/applications";
    const std::string prefix(DisplayHelperIPC::companionBundleIdentifier);
    int status = 0;
    bool changed = false;
    if (DIR* dir = ::opendir(folder.c_str())) {
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.starts_with(prefix) && name.ends_with(".desktop"))
                names.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names) {
            const std::string file = folder + "/" + name;
            std::ifstream in(file, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            auto entry = platform::DesktopEntry::parse(text.str());
            auto exec = entry ? entry->value("Exec") : std::nullopt;
            auto args = exec ? platform::DesktopEntry::splitExec(*exec) : std::nullopt;
            if (!args || args->empty() || !pointsInto(args->front(), path))
                continue;
            if (::unlink(file.c_str()) != 0 && errno != ENOENT)
                status = 1;
            else
                changed = true;
        }
    }
    if (changed) {
        if (auto tool = platform::ChildProcess::findExecutable("update-desktop-database", env)) {
            if (auto pid = platform::ChildProcess::spawn(*tool, {folder})) {
                int ignored = 0;
                while (::waitpid(*pid, &ignored, 0) < 0 && errno == EINTR) {
                }
            }
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs("usage: qvd-lsregister -u PATH | -f PATH\n"
                   "       qvd-lsregister --help | --version\n"
                   "\n"
                   "The helper's registration tool over the desktop-entry database\n"
                   "($XDG_DATA_HOME/applications); the helper runs it while it uninstalls.\n"
                   "  -u PATH  remove this helper's entries whose program is PATH or inside it\n"
                   "  -f PATH  register PATH where the desktop keeps entries (none in the Trash)\n"
                   "Exit status: 0 done, 1 an entry could not be removed, 2 bad arguments.\n",
                   stdout);
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("qvd-lsregister %s\n", platform::bundleShortVersionString().value_or("").c_str());
        return 0;
    }
    if (argc != 3 || argv[2][0] == '\0') {
        std::fprintf(stderr, "usage: qvd-lsregister -u PATH | -f PATH\n");
        return 2;
    }
    const std::string option = argv[1];
    if (option == "-u")
        return unregisterPath(argv[2]);
    if (option == "-f")
        return 0;
    std::fprintf(stderr, "qvd-lsregister: unknown option %s\n", option.c_str());
    return 2;
}
