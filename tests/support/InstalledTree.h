#pragma once

// Helpers for tests of an installed tree (a prefix, a bundle, an unpacked package): a
// scratch folder, the programs run from the tree with a scratch home and no trust-anchor
// override, and a search of every installed byte for the build's own folders.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/RunProcess.h"
#include "support/ScratchHome.h"
#include "support/SpawnedProcess.h"

namespace testsupport {

inline RunOptions runOptions(std::chrono::milliseconds timeout,
                             std::vector<std::pair<std::string, std::string>> extraEnv = {},
                             std::vector<std::string> unsetEnv = {}) {
    RunOptions options;
    options.timeout = timeout;
    options.extraEnv = std::move(extraEnv);
    options.unsetEnv = std::move(unsetEnv);
    return options;
}

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A scratch home for programs run from an installed tree, with the system's programs only on
// the PATH. The trust anchors are left to the tree's own layout.
class ScratchUser : public ScratchHome {
  public:
    explicit ScratchUser(const std::string& root) : ScratchHome(ExistingFolder{root}) {}

    std::vector<std::pair<std::string, std::string>> environment() const {
        return environmentWith(ScratchHome::environment(),
                               {{"PATH", "/usr/bin:/bin"}, {"QVD_DISPLAY_BACKEND", "sim"}});
    }
    std::vector<std::string> unsetEnvironment() const {
        return {"QVD_TRUST_ANCHORS", "QVD_SIM_CONFIG", "SWAYSOCK",
                "DBUS_SESSION_BUS_ADDRESS", "TMUX"};
    }

    ProcessResult run(std::vector<std::string> argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        RunOptions options;
        options.extraEnv = environment();
        options.unsetEnv = unsetEnvironment();
        options.timeout = timeout;
        return runProcess(argv, options);
    }

    // The helper of `bin`, headless, once `bin`'s qvdctl has had an answer from it (its
    // status reply); null when it never answered. Its standard error goes to `errorLog`.
    std::unique_ptr<SpawnedProcess> startHelper(const std::string& bin, const std::string& errorLog,
                                                ProcessResult* firstStatus = nullptr) const {
        SpawnOptions options;
        options.extraEnv = environment();
        options.unsetEnv = unsetEnvironment();
        options.stderrPath = errorLog;
        auto helper = SpawnedProcess::start({bin + "/quelna-vd"}, options);
        if (!helper)
            return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && !helper->hasExited()) {
            ProcessResult r = run({bin + "/qvdctl", "status", "--receive-timeout", "5"});
            if (r.exitCode == 0 || r.exitCode == 1) {
                if (firstStatus)
                    *firstStatus = r;
                return helper;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }
};

// Files under `tree` whose bytes name one of `needles`: compressed debug sections are
// decompressed and .gz files unpacked before the search, so nothing hides there.
inline std::vector<std::string> filesNaming(const std::string& tree,
                                            const std::vector<std::string>& needles,
                                            const std::string& scratch) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file() || it->is_symlink())
            continue;
        const std::string path = it->path().string();
        std::string bytes = readWholeFile(path);
        if (bytes.starts_with("\x7f" "ELF")) {
            const std::string plain = scratch + "/plain.elf";
            if (runProcess({"objcopy", "--decompress-debug-sections", path, plain}).exitCode == 0)
                bytes += readWholeFile(plain);
        } else if (path.ends_with(".gz")) {
            bytes += runProcess({"gzip", "-dc", path}).out;
        }
        for (const std::string& needle : needles) {
            if (bytes.find(needle) != std::string::npos) {
                found.push_back(path + " names " + needle);
                break;
            }
        }
    }
    return found;
}

}  // namespace testsupport
