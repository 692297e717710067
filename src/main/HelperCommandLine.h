#pragma once

// The helper program's own command line: "--uninstall" (anywhere, also as the program path,
// which the controller looks for itself), "--help" and "--version". Anything else is refused
// before the helper starts, so a mistyped switch never starts a second helper.

#include <string>
#include <vector>

class HelperCommandLine {
  public:
    enum class Action { run, help, version, usageError };

    struct Outcome {
        Action action = Action::run;
        std::string message;  // the one-line error for usageError
    };

    static constexpr int kUsageExitStatus = 2;

    // `arguments` as the program got them, the program path first. The first of "--help",
    // "--version" or a refused argument decides; "--uninstall" lets the scan go on.
    static Outcome parse(const std::vector<std::string>& arguments);

    static std::string helpText();
    static std::string versionText();
};
