// qvdctl: the host developer's command-line client of the helper.

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "CommandGroup.h"
#include "GeometryCommands.h"
#include "IpcCommands.h"
#include "platform/BundleInfo.h"
#include "platform/linux/ipc/LinuxIpc.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"

namespace {

using qvdctl::CommandGroup;

// Every verb group of the program; a new group adds its file and one line here.
const CommandGroup* const kGroups[] = {
    &qvdctl::statusCommand,  &qvdctl::reachableCommand, &qvdctl::ensureCommand,
    &qvdctl::renewCommand,   &qvdctl::releaseCommand,   &qvdctl::attachCommand,
    &qvdctl::exitingCommand, &qvdctl::uninstallCommand, &qvdctl::sendCommand,
    &qvdctl::sessionCommand, &qvdctl::hostCommand,      &qvdctl::geometryCommands,
};

void printHelp(std::ostream& out) {
    out << "usage: qvdctl VERB [OPTIONS]\n"
           "       qvdctl GROUP VERB [OPTIONS]\n"
           "       qvdctl --help | --version\n"
           "\n"
           "The host developer's client of the Quelna Virtual Display helper. Each verb\n"
           "prints one line of JSON on standard output (session and host one per step); bad\n"
           "arguments print one line on standard error and exit with status 2.\n"
           "\n"
           "Verbs:\n";
    // Verbs appear in the order of kGroups. Nothing is added between the overviews, so each must
    // end with its own newline.
    for (const CommandGroup* group : kGroups)
        out << group->overview;
    out << "\n"
           "Run \"qvdctl status --help\" for the verbs that talk to the helper (with their\n"
           "exit statuses) and \"qvdctl GROUP --help\" for the details of a group.\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Skips the program name. With argc 3 this holds two words; with argc 0 the start stays at
    // argv, giving an empty range instead of one that begins past its end. The views point into
    // argv, which lasts as long as the program.
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Declared before `io`, and so destroyed after it, as io.ipc is built from its members.
    const auto linuxIpc = platform::LinuxIpc::make();
    qvdctl::CommandIO io{std::cout, std::cerr, {linuxIpc.ports, linuxIpc.signing}};
    if (args.empty()) {
        return qvdctl::usageError(io, "missing command (see qvdctl --help)");
    }
    // Only the first word is tested here, so "status --help" passes on to the verb, which prints
    // its own help.
    if (args.front() == "--help" || args.front() == "-h" || args.front() == "help") {
        printHelp(std::cout);
        return qvdctl::kExitOk;
    }
    if (args.front() == "--version") {
        std::cout << "qvdctl " << platform::bundleShortVersionString().value_or("") << "\n";
        return qvdctl::kExitOk;
    }
    for (const CommandGroup* group : kGroups) {
        if (group->name == args.front()) {
            // The group's name is dropped: for "renew --lease a" the function gets "--lease" and
            // "a".
            int status = group->run(std::span<const std::string_view>(args).subspan(1), io);
            // Buffered output may fail only when it is written out, for example on a full disk, so
            // the flush comes before the stream is tested. A failed stream then turns any status,
            // even 0, into 1, so lost output is not reported as success.
            std::cout.flush();
            return std::cout ? status : qvdctl::kExitFailure;
        }
    }
    return qvdctl::usageError(io, "unknown command \"" + std::string(args.front()) + "\"");
}
