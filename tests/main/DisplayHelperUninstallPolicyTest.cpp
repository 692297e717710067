/*
 * Table-driven tests pin the path policy that decides whether an app bundle may be moved to the
 * trash, whether a path counts as an installed bundle, and which per-user files a cleanup lists.
 * The path normalisation is tested first because the later tables feed in unnormalised paths and
 * expect answers for the normalised ones. The paths are plain text in these tables, so the named
 * bundles and homes need not exist on the machine running the tests. The process directory matters
 * only where a relative path is passed.
 */
#include "main/DisplayHelperUninstallPolicy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

namespace P = DisplayHelperUninstallPolicy;

// Gives an empty string when getcwd fails, so callers assert that the result is not empty before
// building expectations on it.
std::string cwd() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// Absolute inputs ignore the current directory, and relative ones are joined to it before "." and
// ".." are folded. A ".." at the root has no further effect: "../../../../Foo.app" in "/Users/me"
// uses two steps to reach "/", the other two change nothing, and the result is "/Foo.app". An
// empty path stands for the current directory itself.
TEST(UninstallPolicyStandardizedPath, LexicalNormalisation) {
    struct Case {
        const char* path;
        const char* currentDirectory;
        const char* expected;
    } cases[] = {
        {"/Applications/Foo.app", "/x", "/Applications/Foo.app"},
        {"/Applications/Foo.app/", "/x", "/Applications/Foo.app"},
        {"//Applications///Foo.app//", "/x", "/Applications/Foo.app"},
        {"/Users/me/../you/Foo.app", "/x", "/Users/you/Foo.app"},
        {"/Users/./me/./Foo.app/.", "/x", "/Users/me/Foo.app"},
        {"/a/b/../../..", "/x", "/"},
        {"/../../etc", "/x", "/etc"},
        {"/", "/x", "/"},
        {"///", "/x", "/"},
        {"Foo.app", "/Users/me", "/Users/me/Foo.app"},
        {"./Apps/../Foo.app", "/Users/me/", "/Users/me/Foo.app"},
        {"../../../../Foo.app", "/Users/me", "/Foo.app"},
        {"", "/Users/me", "/Users/me"},
        {".", "/Users//me/", "/Users/me"},
        {"..", "/", "/"},
        {"/a/...", "/x", "/a/..."},  // only "." and ".." are special
        {"/a/.app", "/x", "/a/.app"},
        {"/Users/me/~/x", "/x", "/Users/me/~/x"},  // no tilde expansion
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::standardizedPath(c.path, c.currentDirectory), c.expected)
            << c.path << " in " << c.currentDirectory;
    }
}

// Leaving out the second argument must give the same result as passing the process directory
// explicitly. An absolute path is still cleaned up in that form.
TEST(UninstallPolicyStandardizedPath, RelativePathsUseTheProcessDirectory) {
    std::string dir = cwd();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(P::standardizedPath("Foo.app"), P::standardizedPath("Foo.app", dir));
    EXPECT_EQ(P::standardizedPath("/a//b/"), "/a/b");
}

// A bundle qualifies under /Applications or under the home, but a refused location wins over both:
// "/System/Foo.app" stays refused with "/System" as the home, and so does an AppTranslocation
// folder inside /Applications. Containment is by whole path component, so "/Users/me2/Foo.app" is
// not inside "/Users/me" although the text is a prefix. Both sides are normalised first, which is
// why "/Applications/../opt/Foo.app" is judged as "/opt/Foo.app". The .app suffix is
// case-sensitive.
TEST(UninstallPolicyCanTrash, Rules) {
    struct Case {
        const char* bundle;
        const char* home;
        bool expected;
    } cases[] = {
        {"/Applications/Foo.app", "/Users/me", true},
        {"/Applications/Foo.app", "", true},
        {"/Applications/Foo.app", "/", true},
        {"/Applications/Foo.app/", "/Users/me", true},
        {"/Applications/Utilities/Foo.app", "/Users/me", true},
        {"/Applications/Foo", "/Users/me", false},
        {"/Applications/Foo.APP", "/Users/me", false},
        {"/Volumes/Foo/Foo.app", "/Users/me", false},
        {"/Volumes/Foo/Foo.app", "/Volumes/Foo", false},
        {"/System/Applications/Foo.app", "/Users/me", false},
        {"/System/Foo.app", "/System", false},
        {"/private/var/folders/xy/AppTranslocation/ABC/d/Foo.app", "/Users/me", false},
        {"/Applications/AppTranslocation/Foo.app", "/Users/me", false},
        {"/Users/me/AppTranslocation/Foo.app", "/Users/me", false},
        {"/Users/me/Downloads/Foo.app", "/Users/me", true},
        {"/Users/me/Foo.app", "/Users/me", true},
        {"/Users/me2/Foo.app", "/Users/me", false},
        {"/Users/me/../you/Foo.app", "/Users/me", false},
        {"/Users/you/../me/Foo.app", "/Users/me", true},
        {"/Applications/../opt/Foo.app", "/Users/me", false},
        {"/opt/Foo.app", "/Users/me", false},
        {"/Users/me/Downloads/Foo.app", "/Users/me/", true},
        {"/Users/me2/Foo.app", "/Users/me/", false},
        {"/Users/me/Foo.app", "//Users//me//", true},
        {"/Users/me/Foo.app", "/Users/you/../me", true},
        {"/Users/me", "/Users/me", false},  // not an .app
        {"/Users/me.app", "/Users/me", false},
        // Root as home: every remaining absolute path qualifies.
        {"/opt/Foo.app", "/", true},
        {"/opt/Foo.app", "//", true},
        // An empty home is no home (it would otherwise stand for the current directory).
        {"/opt/Foo.app", "", false},
        {"Foo.app", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::canTrashBundle(c.bundle, c.home), c.expected)
            << c.bundle << " home " << c.home;
    }
}

// Bundle and home both resolve against the process directory, so a home of "." covers
// "./sub/../Foo.app/". From /work/build, "../Foo.app" becomes /work/Foo.app, which lies outside
// the home /work/build.
TEST(UninstallPolicyCanTrash, RelativePathsResolveAgainstTheCurrentDirectory) {
    std::string dir = cwd();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(P::canTrashBundle("Foo.app", dir));
    EXPECT_TRUE(P::canTrashBundle("./sub/../Foo.app/", "."));
    EXPECT_FALSE(P::canTrashBundle("../Foo.app", dir));
}

// Each side carries a written path and an optional resolved one. Written is compared with written
// and resolved with resolved; with the home /home/me linked to /data/realhome, only the resolved
// pair matches, and that is enough. A missing resolved form drops that comparison instead of being
// replaced by the written path. The .app suffix is required of the written bundle path, so a
// resolved name such as "q-real" does not disqualify it.
TEST(UninstallPolicyCanTrash, LinkedHomesCompareLikeWithLike) {
    // The bundle path comes resolved (from /proc/self/exe); the home as $HOME gives it.
    struct Case {
        const char* name;
        P::PathForms bundle;
        P::PathForms home;
        bool expected;
    };
    const Case cases[] = {
        {"home is a link",
         {"/data/realhome/Applications/Q.app", "/data/realhome/Applications/Q.app"},
         {"/home/me", "/data/realhome"},
         true},
        {"/home is a link",
         {"/vol/home/me/Applications/Q.app", "/vol/home/me/Applications/Q.app"},
         {"/home/me", "/vol/home/me"},
         true},
        {"home unresolvable: the written forms alone",
         {"/data/realhome/Applications/Q.app", "/data/realhome/Applications/Q.app"},
         {"/home/me", std::nullopt},
         false},
        {"written forms match", {"/home/me/Q.app", std::nullopt}, {"/home/me", std::nullopt}, true},
        {"resolved bundle outside the resolved home",
         {"/home/me/Q.app", "/srv/shared/Q.app"},
         {"/home/you", "/home/you"},
         false},
        {"no mixing: written bundle against resolved home only",
         {"/data/realhome/Q.app", std::nullopt},
         {"/home/me", "/data/realhome"},
         false},
        {"a resolved form is no bundle", {"/x/Q.app", "/x/q-real"}, {"/x", "/x"}, true},
        {"nothing of it under home", {"/opt/Q.app", "/opt/Q.app"}, {"/home/me", "/home/me"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(P::canTrashBundle(c.bundle, c.home), c.expected) << c.name;
}

// Only the last component decides, after any trailing slash: a program somewhere below "web.app"
// is not itself a bundle.
TEST(UninstallPolicyIsBundle, OnlyAppFolders) {
    EXPECT_TRUE(P::isBundlePath("/home/me/Applications/Quelna Virtual Display.app"));
    EXPECT_TRUE(P::isBundlePath("/home/me/Q.app/"));
    EXPECT_FALSE(P::isBundlePath("/usr/bin/quelna-vd"));
    EXPECT_FALSE(P::isBundlePath("/home/me/code/web.app/tools/quelna/bin/quelna-vd"));
}

// This check takes no home and differs from the trash rule: "/System/Foo.app" is a valid install
// here although it may not be trashed. Trash, temporary, translocated and /Volumes locations are
// refused. Matching works on the normalised path and on whole components, so
// "/Users/me/.Trash/../Foo.app" and "/tmpdir/Foo.app" both pass.
TEST(UninstallPolicyValidInstall, Rules) {
    struct Case {
        const char* path;
        bool expected;
    } cases[] = {
        {"/Applications/Foo.app", true},
        {"/Users/me/Apps/Foo.app", true},
        {"/System/Foo.app", true},
        {"/opt/Foo.app/", true},
        {"/Applications/Foo", false},
        {"/Users/me/.Trash/Foo.app", false},
        {"/Volumes/Disk/.Trashes/501/Foo.app", false},
        {"/Users/me/.Trash/../Foo.app", true},
        {"/private/var/folders/xy/AppTranslocation/ABC/d/Foo.app", false},
        {"/Users/me/AppTranslocation/Foo.app", false},
        {"/tmp/Foo.app", false},
        {"/private/tmp/Foo.app", false},
        {"/var/tmp/Foo.app", false},
        {"/var/folders/ab/Foo.app", false},
        {"/private/var/folders/ab/Foo.app", false},
        {"/Volumes/Foo/Foo.app", false},
        {"//tmp//Foo.app", false},
        {"/tmp/../Applications/Foo.app", true},
        {"/tmpdir/Foo.app", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::isValidInstalledBundlePath(c.path), c.expected) << c.path;
    }
}

TEST(UninstallPolicyCleanup, PerUserFilesInOrder) {
    // Vector equality checks the order as well as the entries, so reordering the cleanup list
    // fails this test.
    const std::vector<std::string> expected = {
        "/Users/me/Library/Preferences/x.y.z.plist",
        "/Users/me/Library/Caches/x.y.z",
        "/Users/me/Library/Saved Application State/x.y.z.savedState",
        "/Users/me/Library/HTTPStorages/x.y.z",
    };
    EXPECT_EQ(P::cleanupPaths("x.y.z", "/Users/me"), expected);
    EXPECT_EQ(P::cleanupPaths("x.y.z", "/Users/me/"), expected);
    EXPECT_EQ(P::cleanupPaths("x.y.z", "/Users//you/../me/."), expected);

    // With the root as home the entries must start with a single slash, so the home cannot simply
    // be followed by "/Library".
    const std::vector<std::string> atRoot = {
        "/Library/Preferences/a.plist",
        "/Library/Caches/a",
        "/Library/Saved Application State/a.savedState",
        "/Library/HTTPStorages/a",
    };
    EXPECT_EQ(P::cleanupPaths("a", "/"), atRoot);
}

// The identifier becomes part of a file name, so one that is empty, a dot name or contains a slash
// must yield no paths at all. With "..", for example, the Caches entry would mean the Library
// folder itself.
TEST(UninstallPolicyCleanup, NeverNamesSharedFolders) {
    for (const char* id : {"", ".", "..", "a/b", "../x", "/", "x/"}) {
        EXPECT_TRUE(P::cleanupPaths(id, "/Users/me").empty()) << id;
    }
    // The explicit length of 3 keeps the embedded NUL in the view; converting the bare literal
    // would stop at "a", which is an acceptable identifier.
    EXPECT_TRUE(P::cleanupPaths(std::string_view("a\0b", 3), "/Users/me").empty());
    EXPECT_TRUE(P::cleanupPaths("x.y.z", "").empty());
}

}  // namespace
