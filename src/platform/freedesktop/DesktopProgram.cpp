/*
 * Checks whether a desktop program can be shown, and starts one with its standard streams
 * redirected. The set-up goes through posix_spawn's file actions and attributes, which take effect
 * in the child, so the application's own descriptors and signal mask stay as they are. spawn does
 * not wait: reaping the pid is left to the caller.
 */
#include "platform/freedesktop/DesktopProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstdlib>

#include <glib.h>

extern char** environ;

namespace platform::DesktopProgram {

bool available(const char* program, const char* displayVariable, const char* otherVariable) {
    const char* display = std::getenv(displayVariable);
    const char* other = std::getenv(otherVariable);
    if ((!display || !*display) && (!other || !*other))
        return false;
    gchar* found = g_find_program_in_path(program);
    const bool present = found != nullptr;
    g_free(found);
    return present;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, int outFd,
            int errFd) {
    std::vector<std::string> args = arguments;
    args.insert(args.begin(), program);
    // These pointers lead into the strings of args, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The application blocks its termination signals; the program should not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without this flag the mask set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc =
        ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp answers an error number, not -1, so anything but 0 is a failure.
    return rc == 0 ? pid : -1;
}

}  // namespace platform::DesktopProgram
