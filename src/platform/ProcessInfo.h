#pragma once

// Facts about the running process that the logic needs but must not ask the system for itself.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The calling process's id.
int32_t currentProcessId();

// The absolute current working directory; absent when the system cannot tell (e.g. it was
// removed).
std::optional<std::string> currentDirectory();

}  // namespace platform
