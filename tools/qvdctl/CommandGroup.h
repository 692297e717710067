#pragma once

// One group of qvdctl verbs ("geometry", ...). Each group lives in its own file and is
// listed once in main.cpp.

#include <ostream>
#include <span>
#include <string_view>

#include "ipc/IpcServices.h"

namespace qvdctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct CommandIO {
    std::ostream& out;
    std::ostream& err;
    // What the verbs that talk to the helper run on.
    IpcServices ipc;
};

// Prints "qvdctl: <message>" as one line on standard error; answers the usage exit status.
inline int usageError(CommandIO& io, std::string_view message) {
    io.err << "qvdctl: " << message << '\n';
    return kExitUsage;
}

struct CommandGroup {
    std::string_view name;
    // Shown by "qvdctl --help": one line per verb, already indented.
    std::string_view overview;
    // Runs the words after the group name; "--help" anywhere prints the group's help.
    int (*run)(std::span<const std::string_view> args, CommandIO& io);
};

}  // namespace qvdctl
