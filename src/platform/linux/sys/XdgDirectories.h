#pragma once

// The per-user base directories of the XDG base-directory rules, read through an
// environment lookup so tests can give their own.

#include <functional>
#include <optional>
#include <string>

namespace platform {

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

namespace XdgDirectories {

// getenv of the running process.
EnvironmentLookup processEnvironment();

// An absolute $HOME, else the password database's home of the real user; empty when neither is known.
std::string homeDirectory(const EnvironmentLookup& env);
// An absolute $<variable>, else `home`/`fallback`; empty when there is no home either.
std::string configHome(const EnvironmentLookup& env);
std::string dataHome(const EnvironmentLookup& env);
std::string cacheHome(const EnvironmentLookup& env);
std::string stateHome(const EnvironmentLookup& env);

}  // namespace XdgDirectories
}  // namespace platform
