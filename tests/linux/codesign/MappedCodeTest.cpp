/*
 * Gives MappedCode memory maps in the form of /proc/self/maps and checks both of its answers:
 * which executable regions a map holds, and whether all of them may count as trusted code. The
 * parsing test uses fixed text, so its regions are known exactly. The other tests take regions
 * from this process or from files made on the spot, since device and inode numbers differ between
 * machines. They pass the device and inode of /proc/self/exe as the image itself, which need not
 * be a library to count.
 */
#include "platform/linux/codesign/MappedCode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/ClosedScratch.h"

namespace {

using platform::MappedCode;

std::string ownMaps() {
    std::ifstream in("/proc/self/maps");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MappedCodeTest, OnlyExecutableRegionsAreListedEachFileOnce) {
    const std::string maps =
        "55d0c0a00000-55d0c0a04000 r--p 00000000 fe:00 247476                     /usr/bin/x\n"
        "55d0c0a04000-55d0c0a28000 r-xp 00004000 fe:00 247476                     /usr/bin/x\n"
        "7f1719356000-7f17194ac000 r-xp 00026000 fe:00 332835   /usr/lib/x86_64-linux-gnu/libc.so.6\n"
        "7f1719400000-7f1719401000 r-xp 00000000 fe:00 332835   /usr/lib/x86_64-linux-gnu/libc.so.6\n"
        "7f1719500000-7f1719501000 rwxp 00000000 00:00 0 \n"
        "7f1719600000-7f1719601000 r-xp 00000000 fe:01 77 /tmp/with space (deleted)\n"
        "7f17195c0000-7f17195c2000 r-xp 00000000 00:00 0                          [vdso]\n";
    const auto regions = MappedCode::executableRegions(maps);
    ASSERT_TRUE(regions);
    // Seven lines give five regions: the r--p line drops out, and the two libc lines, with the
    // same device and inode, become one. The rest keep the order of the map.
    ASSERT_EQ(regions->size(), 5u);
    // The map writes the device in hexadecimal and the inode in decimal, so fe:00 is read as 0xfe
    // and 0.
    EXPECT_EQ((*regions)[0], (MappedCode::Region{0xfe, 0, 247476, "/usr/bin/x"}));
    EXPECT_EQ((*regions)[1].path, "/usr/lib/x86_64-linux-gnu/libc.so.6");
    // Executable memory without a file stays in the list with an empty path. Were it dropped here,
    // the later trust check could not refuse it.
    EXPECT_EQ((*regions)[2], (MappedCode::Region{0, 0, 0, ""}));
    // The path is the whole rest of the line, with its spaces and the kernel's "(deleted)" mark.
    EXPECT_EQ((*regions)[3], (MappedCode::Region{0xfe, 1, 77, "/tmp/with space (deleted)"}));
    EXPECT_EQ((*regions)[4].path, "[vdso]");

    // In turn: no fields at all, a device without its colon, three permission letters instead of
    // four, and an inode that is no number. Each gives no result rather than an empty list, which
    // would read as "nothing executable".
    for (const char* bad : {"garbage\n", "1-2 r-xp 0 fe 1 /x\n", "1-2 r-x 0 fe:0 1 /x\n",
                            "1-2 r-xp 0 fe:0 x /x\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(MappedCode::executableRegions(bad));
    }
    EXPECT_TRUE(MappedCode::executableRegions("")->empty());
}

TEST(MappedCodeTest, TheImageSystemLibrariesAndKernelPagesAreTrustedNothingElse) {
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    const auto own = MappedCode::executableRegions(ownMaps());
    ASSERT_TRUE(own);
    MappedCode code;
    std::string refused;
    EXPECT_TRUE(code.onlyTrustedCode(*own, self.st_dev, self.st_ino, &refused)) << refused;
    // The same regions a second time come from what was learned.
    EXPECT_TRUE(code.onlyTrustedCode(*own, self.st_dev, self.st_ino));

    struct stat libc {};
    std::string libcPath;
    // The library's path differs between distributions, so it is taken from the map of this
    // process.
    for (const auto& region : *own)
        if (region.path.find("/libc.so") != std::string::npos)
            libcPath = region.path;
    ASSERT_FALSE(libcPath.empty());
    ASSERT_EQ(::stat(libcPath.c_str(), &libc), 0);
    const MappedCode::Region libcRegion{major(libc.st_dev), minor(libc.st_dev), libc.st_ino,
                                        libcPath};

    // This test's own program is no library, nor is anything under /tmp.
    const std::string testProgram = own->front().path;
    struct Case {
        const char* what;
        MappedCode::Region region;
        bool trusted;
    };
    // Each refused file case changes one thing about a region: its inode, its path or the mark at
    // its end. Device, inode and path must agree with the file that is really there.
    const Case cases[] = {
        {"a system library", libcRegion, true},
        {"kernel pages", {0, 0, 0, "[vdso]"}, true},
        {"anonymous code", {0, 0, 0, ""}, false},
        {"a file that only claims the library's path", {libcRegion.major, libcRegion.minor,
                                                        libcRegion.inode + 1, libcPath}, false},
        {"the library's inode under another path",
         {libcRegion.major, libcRegion.minor, libcRegion.inode, "/tmp/libc.so.6"}, false},
        {"a deleted library", {libcRegion.major, libcRegion.minor, libcRegion.inode,
                               libcPath + " (deleted)"}, false},
        {"another program", {major(self.st_dev), minor(self.st_dev), self.st_ino + 1,
                             testProgram}, false},
        {"a path through ..", {libcRegion.major, libcRegion.minor, libcRegion.inode,
                               "/usr/lib/../lib/" + libcPath.substr(libcPath.rfind('/') + 1)},
         false},
    };
    // The same object has already learned the real libc, so these cases also show that a learned
    // library is not recognised by its path alone or its inode alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(code.onlyTrustedCode({c.region}, self.st_dev, self.st_ino), c.trusted);
    }
    // One bad region refuses the whole list, even beside a good one, and the reason names the bad
    // one.
    EXPECT_FALSE(code.onlyTrustedCode({libcRegion, {0, 0, 0, ""}}, self.st_dev, self.st_ino,
                                      &refused));
    EXPECT_EQ(refused, "anonymous executable memory");
}

// A library counts when only root could have put it there: root's file, in folders that up
// to / only root may change; elsewhere only when the voucher accepts it.
TEST(MappedCodeTest, LibrariesAreTrustedByWhoCouldHavePlacedThem) {
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    const testsupport::ClosedScratch scratch("mapped-code");
    // Without a scratch folder the files go below the build, with the process id in the name to
    // keep parallel runs apart.
    const std::string base = scratch.path().empty()
                                 ? std::string(QVD_BUILD_DIR) + "/mapped-code-" + std::to_string(::getpid())
                                 : scratch.path();
    const auto closed = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec;
    struct Case {
        const char* what;
        std::filesystem::perms folder;
        std::filesystem::perms file;
        bool vouched;
        bool trusted;
        bool needsRoot;
    };
    const Case cases[] = {
        {"root's folders", closed, closed, false, true, true},
        {"a folder open to all", std::filesystem::perms::all, closed, false, false, false},
        {"the file open to all", closed, std::filesystem::perms::all, false, false, false},
        {"a folder open to all, vouched for", std::filesystem::perms::all, closed, true, true,
         false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Files made by another user are not root's, so this case could not come out as trusted.
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        const std::string folder = base + "/" + std::to_string(++index);
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(base, closed);
        const std::string file = folder + "/libx.so";
        std::ofstream(file) << "x";
        std::filesystem::permissions(file, c.file);
        std::filesystem::permissions(folder, c.folder);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        const MappedCode::Region region{major(st.st_dev), minor(st.st_dev), st.st_ino, file};
        // A new object for each case, so that nothing learned from an earlier one can answer.
        MappedCode code;
        int asked = 0;
        const MappedCode::Voucher vouch = [&](const MappedCode::Region& library) {
            ++asked;
            return c.vouched && library == region;
        };
        EXPECT_EQ(code.onlyTrustedCode({region}, self.st_dev, self.st_ino, nullptr, vouch),
                  c.trusted);
        // The voucher is asked once unless root's placement already settled it. For "root's
        // folders", trusted but not vouched, that gives 0; for the open folder that is vouched
        // for, 1; for the two refused cases, also 1.
        EXPECT_EQ(asked, c.trusted && !c.vouched ? 0 : 1) << "asked only about what root did not place";
    }
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

}  // namespace
