/*
 * Works out a user's base directories from an environment lookup supplied by the caller. The four
 * directory functions share one rule, which falls back on the home directory when their variable
 * is unusable. Nothing is cached, created or checked for existence, so callers must handle an
 * empty result and a missing folder.
 */
#include "platform/linux/sys/XdgDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform::XdgDirectories {
namespace {

std::string baseDirectory(const EnvironmentLookup& env, const char* variable,
                          const char* fallback) {
    // Relative values are invalid and must be ignored.
    if (auto value = env(variable); value && !value->empty() && value->front() == '/') {
        return *value;
    }
    std::string home = homeDirectory(env);
    if (home.empty())
        return {};
    // Both "/home/u" and "/home/u/" give "/home/u/.config", and "/" gives "/.config".
    if (home.back() != '/')
        home += '/';
    return home + fallback;
}

}  // namespace

EnvironmentLookup processEnvironment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
}

std::string homeDirectory(const EnvironmentLookup& env) {
    // A relative HOME would name a folder under whatever the current one is.
    if (auto home = env("HOME"); home && !home->empty() && home->front() == '/')
        return *home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system states no size, hence the fixed one.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry also returns 0, but with a null result. The strings live in buffer,
    // so the path is copied into the returned string before buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir) {
        return result->pw_dir;
    }
    return {};
}

std::string configHome(const EnvironmentLookup& env) {
    return baseDirectory(env, "XDG_CONFIG_HOME", ".config");
}
std::string dataHome(const EnvironmentLookup& env) {
    return baseDirectory(env, "XDG_DATA_HOME", ".local/share");
}
std::string cacheHome(const EnvironmentLookup& env) {
    return baseDirectory(env, "XDG_CACHE_HOME", ".cache");
}
std::string stateHome(const EnvironmentLookup& env) {
    return baseDirectory(env, "XDG_STATE_HOME", ".local/state");
}

}  // namespace platform::XdgDirectories
