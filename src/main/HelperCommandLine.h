#pragma once

// The helper program's own command line: "--uninstall" (anywhere, also as the program path,
// which the controller looks for itself), "--help", "--version" and "--probe-backend".
// Anything else is refused before the helper starts, so a mistyped switch never starts a
// second helper.

#include <string>
#include <vector>

class HelperCommandLine {
  public:
    enum class Action { run, help, version, probeBackend, usageError };

    struct Outcome {
        Action action = Action::run;
        std::string message;  // the one-line error for usageError
    };

    static constexpr int kUsageExitStatus = 2;

    // `arguments` as the program got them, the program path first. The first of "--help",
    // "--version", "--probe-backend" or a refused argument decides; "--uninstall" lets the
    // scan go on.
    static Outcome parse(const std::vector<std::string>& arguments);

    // `displayBackendLines`: the QVD_DISPLAY_BACKEND entry of the environment list, made
    // from the backend table.
    static std::string helpText(const std::string& displayBackendLines);
    static std::string versionText();
};
