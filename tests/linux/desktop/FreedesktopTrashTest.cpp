/*
 * Moves throwaway bundles into a trash folder under a temporary home and checks what ends up on
 * disk. A trashed item has two halves that must share one name: the item in Trash/files and its
 * record in Trash/info. The tests follow that pairing through a plain move, name collisions, slots
 * half taken by somebody else, and failures. The fixture supplies the environment, so the real
 * user's trash is not the target.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "platform/linux/desktop/FreedesktopTrash.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing against expected content
// also catches a missing file.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Undoes percent encoding without using the class under test. For "a%20b" the "%" at index 1 takes
// "20" as hex 32, a space, and i skips both digits, giving "a b". A "%" with fewer than two
// characters after it is copied as it stands; two characters that do not start with hex digits
// make stoi throw.
std::string decode(const std::string& encoded) {
    std::string out;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

// Gives each test its own folder tree and an environment of just HOME and XDG_DATA_HOME. The
// lookup captures this and reads the members when called, so it must not outlive the fixture.
class FreedesktopTrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/qvd-trash-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root = dir;
        home = root + "/home";
        data = home + "/.local/share";
        // Only the home folder is created; the data folder is left out, so the trash has to build
        // its whole path itself.
        fs::create_directories(home);
        env = [this](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "HOME")
                return home;
            if (std::string(name) == "XDG_DATA_HOME")
                return data;
            return std::nullopt;
        };
    }
    void TearDown() override { fs::remove_all(root); }

    // Can be called again with the same name once the earlier bundle has been moved away, which is
    // how the tests produce collisions.
    std::string makeBundle(const std::string& name) {
        const std::string path = home + "/Applications/" + name;
        fs::create_directories(path + "/bin");
        std::ofstream(path + "/bin/quelna-vd") << "binary";
        return path;
    }

    // The keys of a .trashinfo file, checking its shape on the way.
    std::map<std::string, std::string> info(const std::string& path) {
        std::istringstream in(readFile(path));
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "[Trash Info]");
        std::map<std::string, std::string> keys;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            // The check does not stop the loop. Without a "=", eq is npos and eq + 1 wraps to 0,
            // so the whole line lands as both key and value instead of substr throwing.
            EXPECT_NE(eq, std::string::npos) << line;
            keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return keys;
    }

    std::string root, home, data;
    platform::EnvironmentLookup env;
};

TEST_F(FreedesktopTrashTest, MovesIntoHomeTrashWithValidInfo) {
    const std::string bundle = makeBundle("Quelna Virtual Display.app");
    platform::FreedesktopTrash trash(env);
    std::string result, error;
    ASSERT_TRUE(trash.trashItem(bundle, result, error)) << error;
    EXPECT_EQ(result, data + "/Trash/files/Quelna Virtual Display.app");
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_TRUE(fs::exists(result + "/bin/quelna-vd"));

    const std::string infoPath = data + "/Trash/info/Quelna Virtual Display.app.trashinfo";
    auto keys = info(infoPath);
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys["Path"], platform::FreedesktopTrash::encodePath(bundle));
    // Decoding with the local helper proves the record leads back to the original place, which
    // comparing against encodePath alone would not show.
    EXPECT_EQ(decode(keys["Path"]), bundle);
    EXPECT_EQ(keys["Path"].find(' '), std::string::npos);
    EXPECT_TRUE(
        std::regex_match(keys["DeletionDate"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    struct stat st {};
    ASSERT_EQ(::stat((data + "/Trash").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be access for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FreedesktopTrashTest, CollidingNamesGetTheirOwnSlots) {
    platform::FreedesktopTrash trash(env);
    std::vector<std::string> results;
    for (int i = 0; i < 3; ++i) {
        const std::string bundle = makeBundle("Q.app");
        // The marker holds the round's number, so an item that overwrote or merged with an earlier
        // one would show the wrong digit.
        std::ofstream(bundle + "/marker") << i;
        std::string result, error;
        ASSERT_TRUE(trash.trashItem(bundle, result, error)) << error;
        results.push_back(result);
        EXPECT_EQ(readFile(result + "/marker"), std::to_string(i));
    }
    EXPECT_EQ(results,
              (std::vector<std::string>{data + "/Trash/files/Q.app", data + "/Trash/files/Q 2.app",
                                        data + "/Trash/files/Q 3.app"}));
    for (const char* name : {"Q.app", "Q 2.app", "Q 3.app"}) {
        EXPECT_TRUE(fs::exists(data + "/Trash/info/" + name + ".trashinfo")) << name;
    }
}

TEST_F(FreedesktopTrashTest, InfoFileTakenByAnotherTrasherIsNotReused) {
    platform::FreedesktopTrash trash(env);
    fs::create_directories(data + "/Trash/info");
    fs::create_directories(data + "/Trash/files");
    // Two names are blocked in different ways: "Q.app" has only a record and "Q 2.app" only a
    // file. Either half makes the name unusable, so the bundle must land at "Q 3.app".
    std::ofstream(data + "/Trash/info/Q.app.trashinfo") << "[Trash Info]\nPath=/elsewhere/Q.app\n";
    std::ofstream(data + "/Trash/files/Q 2.app") << "stray file without info";
    std::string result, error;
    ASSERT_TRUE(trash.trashItem(makeBundle("Q.app"), result, error)) << error;
    EXPECT_EQ(result, data + "/Trash/files/Q 3.app");
    EXPECT_EQ(readFile(data + "/Trash/info/Q.app.trashinfo"),
              "[Trash Info]\nPath=/elsewhere/Q.app\n");
    // A name that was tried and given up must not keep a record, or it would describe the stray
    // file.
    EXPECT_FALSE(fs::exists(data + "/Trash/info/Q 2.app.trashinfo"));
}

TEST_F(FreedesktopTrashTest, FailuresLeaveNoInfoBehind) {
    platform::FreedesktopTrash trash(env);
    std::string result, error;
    EXPECT_FALSE(trash.trashItem(home + "/missing.app", result, error));
    EXPECT_FALSE(error.empty());
    // The root folder is refused as an item.
    EXPECT_FALSE(trash.trashItem("/", result, error));
    // Already in the Trash.
    ASSERT_TRUE(trash.trashItem(makeBundle("A.app"), result, error));
    // The path just returned goes back in as the item to trash. With "A.app" taken, "A 2.app"
    // would be the next name, hence the check for its record below.
    EXPECT_FALSE(trash.trashItem(result, result, error));
    EXPECT_FALSE(fs::exists(data + "/Trash/info/A 2.app.trashinfo"));
}

TEST_F(FreedesktopTrashTest, NamesAndEncoding) {
    using T = platform::FreedesktopTrash;
    // The first attempt keeps the name; later ones put the number before the extension, or at the
    // end if there is none. A leading dot does not start an extension, so ".hidden" becomes
    // ".hidden 2".
    EXPECT_EQ(T::candidateName("Q.app", 1), "Q.app");
    EXPECT_EQ(T::candidateName("Q.app", 2), "Q 2.app");
    EXPECT_EQ(T::candidateName("archive", 3), "archive 3");
    EXPECT_EQ(T::candidateName(".hidden", 2), ".hidden 2");
    // Encoding works on bytes: "ü" is two in UTF-8 and becomes %C3%BC. Slashes stay, so the path
    // keeps its structure.
    EXPECT_EQ(T::encodePath("/a b/ü%#.app"), "/a%20b/%C3%BC%25%23.app");
    EXPECT_EQ(T::encodePath("/x-y_z.(1)!~*'"), "/x-y_z.(1)!~*'");
}

}  // namespace
