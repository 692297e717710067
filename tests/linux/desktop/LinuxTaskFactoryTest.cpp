// Where the helper finds its registration tool: a build tree, an installed prefix, a bundle.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/desktop/LinuxTask.h"

namespace {

namespace fs = std::filesystem;

// The tool is looked for beside the program first, then in ../libexec/quelna-vd. The tests use
// real files because the execute permission takes part in the choice.
TEST(LinuxTaskFactoryTest, ToolBesideTheProgramElseInTheInstalledLibexec) {
    char pattern[] = "/tmp/qvd-tool-XXXXXX";
    // mkdtemp writes the final name into the array, so pattern must be a writable buffer and is
    // read only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, fs::perms>> files;  // relative to the layout
        std::string expected;                                  // relative; empty: none
    };
    const fs::perms exec = fs::perms::owner_all;
    const fs::perms plain = fs::perms::owner_read | fs::perms::owner_write;
    // The answer is a path, not a promise that the file exists: with no tool anywhere, or only one
    // that cannot be executed, the path beside the program is returned. When both places hold a
    // usable tool, the one in bin wins.
    const Case cases[] = {
        {"build", {{"bin/qvd-lsregister", exec}}, "bin/qvd-lsregister"},
        {"prefix", {{"libexec/quelna-vd/qvd-lsregister", exec}}, "libexec/quelna-vd/qvd-lsregister"},
        {"both",
         {{"bin/qvd-lsregister", exec}, {"libexec/quelna-vd/qvd-lsregister", exec}},
         "bin/qvd-lsregister"},
        {"none", {}, "bin/qvd-lsregister"},
        {"not-executable", {{"libexec/quelna-vd/qvd-lsregister", plain}}, "bin/qvd-lsregister"},
        {"Quelna Virtual Display.app",
         {{"libexec/quelna-vd/qvd-lsregister", exec}},
         "libexec/quelna-vd/qvd-lsregister"},
    };
    for (const Case& c : cases) {
        const std::string layout = root + "/" + c.name;
        // The bin folder is made even where the tool lies elsewhere, so that a path going through
        // bin/.. can be resolved.
        fs::create_directories(layout + "/bin");
        for (const auto& [file, perms] : c.files) {
            fs::create_directories(fs::path(layout + "/" + file).parent_path());
            std::ofstream(layout + "/" + file) << "#!/bin/sh\n";
            // Permissions are set after writing, since a newly created file has no execute bit.
            fs::permissions(layout + "/" + file, perms);
        }
        EXPECT_EQ(platform::LinuxTaskFactory::toolPathForExecutable(layout + "/bin/quelna-vd"),
                  layout + "/" + c.expected)
            << c.name;
    }
    // Without a slash there is no folder to search from, so the result is empty. A program
    // directly under the root still has one, and its tool path must not start with a double slash.
    EXPECT_EQ(platform::LinuxTaskFactory::toolPathForExecutable("quelna-vd"), "");
    EXPECT_EQ(platform::LinuxTaskFactory::toolPathForExecutable("/quelna-vd"), "/qvd-lsregister");
    // A path given to the constructor is reported as it is, with no search for the file.
    EXPECT_EQ(platform::LinuxTaskFactory("/opt/tool").registrationToolPath(), "/opt/tool");
    fs::remove_all(root);
}

}  // namespace
