/*
 * Turns the program's arguments into one outcome and builds the help and version texts. The scan
 * runs left to right and ends at the first argument that is not --uninstall, so "--version
 * --bogus" gives version while "--bogus --version" gives a usage error. Nothing is printed here
 * and no state is kept: the caller gets an action or a string to act on.
 */
#include "main/HelperCommandLine.h"

#include "platform/BundleInfo.h"

HelperCommandLine::Outcome HelperCommandLine::parse(const std::vector<std::string>& arguments) {
    // Index 0 holds the program path, so the scan starts at 1. With an empty list the loop does
    // not run and the outcome is run.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--uninstall")
            continue;
        if (argument == "--help" || argument == "-h")
            return {Action::help, {}};
        if (argument == "--version")
            return {Action::version, {}};
        if (argument == "--probe-backend")
            return {Action::probeBackend, {}};
        // "-x" is an unknown option, while a lone "-" or an empty string is an unexpected
        // argument. The size test comes first, which keeps front() from being called on an empty
        // string.
        const bool isOption = argument.size() > 1 && argument.front() == '-';
        return {Action::usageError, std::string(isOption ? "unknown option " : "unexpected argument ") +
                                        argument + " (see quelna-vd --help)"};
    }
    return {Action::run, {}};
}

// displayBackendLines is inserted unchanged between two blocks of text, so it must bring its own
// indentation and final line break.
std::string HelperCommandLine::helpText(const std::string& displayBackendLines) {
    return "usage: quelna-vd [--uninstall]\n"
           "       quelna-vd --help | --version | --probe-backend\n"
           "\n"
           "The companion helper of the Quelna desktop application: it keeps at most one\n"
           "virtual display for the host, serves the host over a local socket and shows its\n"
           "status menu as a tray icon, or in the terminal it runs in.\n"
           "\n"
           "Options:\n"
           "  --uninstall  after asking, remove the display, the login item, the preferences\n"
           "               and caches, and move a portable install to the Trash; a running\n"
           "               instance is asked first\n"
           "  --help       print this help and exit\n"
           "  --version    print the version and exit\n"
           "  --probe-backend\n"
           "               print the display backend auto would run on here and exit 0, or\n"
           "               print none, say why on standard error and exit 1\n"
           "\n"
           "Environment:\n"
           "  QVD_TRUST_ANCHORS  folder of the certificates that signatures must chain to\n"
           "                     (default: share/quelna-vd/anchors beside the program's bin/)\n"
           + displayBackendLines +
           "  QVD_SWAY_MAIN_OUTPUT  the sway output that counts as the main display\n"
           "  QVD_SIM_CONFIG     the simulated display system, as JSON text or @file\n"
           "  QVD_STATUS_ITEM    auto, tray, terminal or none\n"
           "  LANGUAGE, LC_ALL, LC_MESSAGES, LANG\n"
           "                     Chinese texts when the first begins with zh or none is set\n"
           "\n"
           "Exit status: 0 after an orderly end, 2 for a bad argument or setting.\n";
}

// Without a bundle version the line is just the program name and a space.
std::string HelperCommandLine::versionText() {
    return "quelna-vd " + platform::bundleShortVersionString().value_or("") + "\n";
}
