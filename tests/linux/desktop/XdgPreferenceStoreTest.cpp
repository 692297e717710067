/*
 * Checks a preference store kept in a JSON file: where the file lies, how sound and damaged
 * content reads, and what is on disk after a write fails or its process is killed. Fixture tests
 * work in a fresh scratch folder and call open() again on the same path, because a second store
 * shows what reached the disk while the first answers from memory. Failures are injected through a
 * subclass of the file operations handed to the store, which counts the steps of a write. The kill
 * test does this in forked children and inspects the file from the parent.
 */
#include "platform/linux/desktop/XdgPreferenceStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "json/Json.h"

namespace fs = std::filesystem;
using platform::PreferenceFileOps;
using platform::SysError;
using platform::SysResult;
using platform::SysStatus;
using platform::UniqueFd;
using platform::PreferenceValue;
using platform::XdgPreferenceStore;

namespace {

// Owns a temporary folder for as long as the object lives. The path is empty if the folder could
// not be made.
class ScratchDir {
  public:
    ScratchDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a
        // literal.
        std::string tmpl = (fs::temp_directory_path() / "qvd-prefs-XXXXXX").string();
        path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~ScratchDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before tests compare them
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
}

// A pid that is certainly gone: a child that has been reaped.
pid_t reapedPid() {
    pid_t pid = fork();
    // _exit skips the exit handlers and stream buffers copied from the parent.
    if (pid == 0)
        _exit(0);
    int status = 0;
    // Until it is reaped, an exited child still holds its pid and would look alive.
    waitpid(pid, &status, 0);
    return pid;
}

class XdgPreferenceStoreTest : public ::testing::Test {
  protected:
    // The fixture does not create this folder, so the first write in a test has to.
    std::string dir() const { return scratch.path() + "/me.vorlend.app.quelna.vd"; }
    std::string file() const { return dir() + "/preferences.json"; }
    // Without ops the store works on the real file system. Each call builds a new store, which has
    // to load the file afresh.
    std::unique_ptr<XdgPreferenceStore> open(std::shared_ptr<PreferenceFileOps> ops = nullptr) {
        return std::make_unique<XdgPreferenceStore>(file(), std::move(ops));
    }

    ScratchDir scratch;
};

TEST(XdgPreferencePathTest, ResolvesTheConfigDirectory) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string bundle;
        std::optional<std::string> expected;
    };
    const std::string id = "me.vorlend.app.quelna.vd";
    // An absolute XDG_CONFIG_HOME wins, otherwise .config under HOME is used, and surplus trailing
    // slashes are dropped. There is no path when neither gives an absolute folder, or when the
    // bundle name is ".." or holds a slash and would lead outside its own folder.
    const std::vector<Case> cases = {
        {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}},
         id,
         "/x/cfg/me.vorlend.app.quelna.vd/preferences.json"},
        {{{"XDG_CONFIG_HOME", "/x/cfg//"}}, id, "/x/cfg/me.vorlend.app.quelna.vd/preferences.json"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
         id,
         "/home/u/.config/me.vorlend.app.quelna.vd/preferences.json"},
        // A relative XDG_CONFIG_HOME is invalid and ignored.
        {{{"XDG_CONFIG_HOME", "rel/cfg"}, {"HOME", "/home/u"}},
         id,
         "/home/u/.config/me.vorlend.app.quelna.vd/preferences.json"},
        {{{"HOME", "/home/u/"}}, id, "/home/u/.config/me.vorlend.app.quelna.vd/preferences.json"},
        {{}, id, std::nullopt},
        {{{"HOME", "relative"}}, id, std::nullopt},
        {{{"HOME", "/home/u"}}, "", std::nullopt},
        {{{"HOME", "/home/u"}}, "..", std::nullopt},
        {{{"HOME", "/home/u"}}, "a/b", std::nullopt},
    };
    for (const auto& c : cases) {
        // Returning nullopt for a missing name keeps "unset" apart from "set to an empty string".
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end())
                return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(XdgPreferenceStore::preferencesPath(c.bundle, lookup), c.expected)
            << "bundle '" << c.bundle << "'";
    }
}

TEST_F(XdgPreferenceStoreTest, MissingFileHasNoKeysAndWritesReadBackInAFreshStore) {
    auto store = open();
    EXPECT_EQ(store->objectForKey("a"), std::nullopt);
    EXPECT_EQ(store->path(), file());
    // Reading alone must not create the file.
    EXPECT_FALSE(fs::exists(file()));

    EXPECT_TRUE(store->setString("a", "right"));
    EXPECT_TRUE(store->setBool("b", false));
    EXPECT_EQ(store->stringForKey("a"), "right");
    EXPECT_EQ(store->objectForKey("b")->asBool(), false);

    // The values must now come from disk, as this store never saw the writes.
    auto again = open();
    EXPECT_EQ(again->stringForKey("a"), "right");
    EXPECT_EQ(again->objectForKey("b")->asBool(), false);
    EXPECT_EQ(again->objectForKey("c"), std::nullopt);

    // Private to the user, and nothing but the file is left in the folder.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(namesIn(dir()), std::vector<std::string>{"preferences.json"});
}

TEST_F(XdgPreferenceStoreTest, ReadsAnswerTheKindOfTheStoredValue) {
    writeAll(file(),
             R"({"s":"text","t":true,"f":false,"n":3,"d":1.5,"z":null,"l":[1],"o":{"x":1}})");
    auto store = open();
    using K = PreferenceValue::Kind;
    // Whole and fractional numbers share one kind. Null, lists and objects fall under "other", yet
    // the key still counts as present.
    const std::vector<std::pair<std::string, K>> kinds = {
        {"s", K::string}, {"t", K::boolean}, {"f", K::boolean}, {"n", K::number},
        {"d", K::number}, {"z", K::other},   {"l", K::other},   {"o", K::other},
    };
    for (const auto& [key, kind] : kinds) {
        auto value = store->objectForKey(key);
        ASSERT_TRUE(value) << key;
        EXPECT_EQ(value->kind, kind) << key;
    }
    EXPECT_EQ(store->stringForKey("s"), "text");
    // Nothing is converted: true is not handed out as text, and neither "text" nor 3 is taken for
    // a boolean.
    EXPECT_EQ(store->stringForKey("t"), std::nullopt);
    EXPECT_EQ(store->objectForKey("s")->asBool(), std::nullopt);
    EXPECT_EQ(store->objectForKey("n")->asBool(), std::nullopt);
    EXPECT_EQ(store->objectForKey("f")->asBool(), false);
}

TEST_F(XdgPreferenceStoreTest, AWriteKeepsEveryOtherKeyWhateverItsKind) {
    // 18446744073709551615 is the largest unsigned 64-bit value. It fits neither a signed 64-bit
    // integer nor, exactly, a double, so a rewrite that went through either would change it.
    writeAll(
        file(),
        R"({"keep":{"deep":[1,"two",null,{"x":false}]},"n":-7,"big":18446744073709551615,"s":"é\"q"})");
    auto store = open();
    EXPECT_TRUE(store->setBool("new", true));
    EXPECT_TRUE(store->setString("s", "replaced"));

    // The file is read with the JSON parser because the store itself reports nested values only as
    // "other".
    auto document = json::Document::parse(readAll(file()));
    ASSERT_TRUE(document);
    auto root = document->root();
    auto deep = root.member("keep")->member("deep")->elements();
    ASSERT_EQ(deep.size(), 4u);
    EXPECT_EQ(deep[1].asString(), "two");
    EXPECT_TRUE(deep[2].isNull());
    EXPECT_EQ(deep[3].member("x")->asBool(), false);
    EXPECT_EQ(root.member("n")->asInt64(), -7);
    EXPECT_EQ(root.member("big")->asUint64(), 18446744073709551615ull);
    EXPECT_EQ(root.member("s")->asString(), "replaced");
    EXPECT_EQ(root.member("new")->asBool(), true);
}

TEST_F(XdgPreferenceStoreTest, CorruptOrWrongShapedFileReadsAsMissingAndStaysUntilAWrite) {
    // The samples include sound JSON whose root is not an object, text cut short, text after the
    // end, and bytes that are not UTF-8. In the last one 0xC3 opens a two-byte sequence that the
    // closing quote breaks off.
    const std::vector<std::string> bad = {
        "",
        "not json",
        "[1,2]",
        "\"right\"",
        "42",
        "{\"a\":",
        "{\"a\":\"x\"} trailing",
        "\xff\xfe{}",
        std::string("{\"a\":\"\xc3\"}"),
    };
    for (const auto& text : bad) {
        writeAll(file(), text);
        auto store = open();
        EXPECT_EQ(store->objectForKey("a"), std::nullopt) << text;
        // With no write pending, synchronize succeeds and must not replace the damaged text.
        EXPECT_TRUE(store->synchronize());
        EXPECT_EQ(readAll(file()), text) << "left alone until a write";

        EXPECT_TRUE(store->setString("a", "x"));
        EXPECT_EQ(open()->stringForKey("a"), "x") << text;
    }
}

TEST_F(XdgPreferenceStoreTest, OversizedFileReadsAsMissing) {
    // The value alone fills the limit and the eight characters around it exceed it. The JSON is
    // otherwise sound, so only its size can make the key missing.
    std::string huge = "{\"a\":\"" + std::string(XdgPreferenceStore::maxFileBytes, 'x') + "\"}";
    writeAll(file(), huge);
    EXPECT_EQ(open()->objectForKey("a"), std::nullopt);
}

TEST_F(XdgPreferenceStoreTest, AnythingButARegularFileReadsAsMissingWithoutWaiting) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool writable;  // a write renames a regular file over it
    };
    // It lies outside the preference folder, so deleting the link in between cases leaves it in
    // place.
    const std::string fifo = scratch.path() + "/elsewhere.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The folder is the one case that cannot be written, because a file cannot be renamed over a
    // folder.
    const Case cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
        {"link to a FIFO", [&](const std::string& p) { fs::create_symlink(fifo, p); }, true},
        {"link to a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
         true},
        {"folder", [](const std::string& p) { fs::create_directories(p); }, false},
        {"sparse file far over the bound",
         [](const std::string& p) {
             std::ofstream(p) << "{}";
             // The size becomes 1 TiB without taking up that much disk, so a store that read
             // before checking the size would run out of time or memory.
             fs::resize_file(p, std::uintmax_t{1} << 40);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // Clears what the previous case left. For a link, remove_all deletes the link and not its
        // target.
        fs::remove_all(file(), ignored);
        fs::create_directories(fs::path(file()).parent_path());
        c.make(file());
        // Opening a FIFO for reading normally waits for a writer, so the store is built on another
        // thread where a hang can be noticed.
        auto opened = std::async(std::launch::async, [&] { return open(); });
        if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "reading blocked";
            // Give the blocked reader a writer that goes at once, so the test can end.
            ::close(::open(file().c_str(), O_WRONLY | O_NONBLOCK));
        }
        // The reader must have ended by here: get() waits without a limit, and so would the
        // future's destructor.
        auto store = opened.get();
        EXPECT_EQ(store->objectForKey("a"), std::nullopt);
        if (c.writable) {
            EXPECT_TRUE(store->setString("a", "x"));
            EXPECT_EQ(open()->stringForKey("a"), "x");
        }
    }
    fs::remove_all(file());
}

TEST_F(XdgPreferenceStoreTest, LeftoverTemporariesOfGoneWritersAreRemovedAtStart) {
    fs::create_directories(dir());
    // Temporary names carry the writer's pid and then a number. The pid decides whether a file is
    // an orphan.
    const std::string dead = "preferences.json.tmp." + std::to_string(reapedPid()) + ".1";
    // No pid can be read from this name, so no running writer can claim it and it is removed too.
    const std::string malformed = "preferences.json.tmp.garbage";
    // The parent process is running, so its file may belong to a write in progress.
    const std::string live = "preferences.json.tmp." + std::to_string(getppid()) + ".1";
    // A file with this process's own pid is kept as well, since another store in the process could
    // be writing it.
    const std::string own = "preferences.json.tmp." + std::to_string(getpid()) + ".9";
    const std::string unrelated = "notes.txt";
    for (const auto& name : {dead, malformed, live, own, unrelated}) {
        writeAll(dir() + "/" + name, "{\"a\":\"torn");
    }
    writeAll(file(), R"({"a":"kept"})");

    auto store = open();
    EXPECT_EQ(store->stringForKey("a"), "kept");
    std::vector<std::string> expected = {live, own, unrelated, "preferences.json"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(dir()), expected);
}

TEST_F(XdgPreferenceStoreTest, RemovePersistentDomainDeletesTheFileAndItsFolder) {
    auto store = open();
    EXPECT_TRUE(store->removePersistentDomain()) << "nothing to delete is success";
    ASSERT_TRUE(store->setString("a", "x"));
    EXPECT_TRUE(store->removePersistentDomain());
    EXPECT_EQ(store->objectForKey("a"), std::nullopt);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_EQ(open()->objectForKey("a"), std::nullopt);

    // A folder holding something else stays.
    ASSERT_TRUE(store->setString("a", "x"));
    writeAll(dir() + "/other", "x");
    // Success means the preferences are gone, even where the folder has to stay.
    EXPECT_TRUE(store->removePersistentDomain());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::exists(dir() + "/other"));
}

TEST_F(XdgPreferenceStoreTest, SynchronizeSeesWritesOfAnotherStore) {
    auto first = open();
    auto second = open();
    ASSERT_TRUE(second->setString("a", "left"));
    // A store answers from what it has loaded and notices other writers only when it synchronizes.
    EXPECT_EQ(first->objectForKey("a"), std::nullopt);
    EXPECT_TRUE(first->synchronize());
    EXPECT_EQ(first->stringForKey("a"), "left");
}

TEST(XdgPreferenceStoreNoPathTest, KeepsValuesInMemoryAndReportsWritesAsFailed) {
    XdgPreferenceStore store("");
    EXPECT_FALSE(store.setBool("a", true));
    // The value is kept although the write was reported as failed, so the running program still
    // sees it.
    EXPECT_EQ(store.objectForKey("a")->asBool(), true);
    EXPECT_FALSE(store.synchronize());
    EXPECT_TRUE(store.removePersistentDomain());
}

// Fails, or kills the process, at the Nth step of a write; writes are cut into small chunks
// so that a crash can land inside the data as well.
class StepOps : public PreferenceFileOps {
  public:
    // In fail mode the chosen step returns an error, while in crash mode the process kills itself
    // there.
    enum class Mode { fail, crash };
    // Steps count from zero. With -1 no step ever matches, which leaves a plain counter.
    StepOps(int at, Mode mode) : at_(at), mode_(mode) {}

    // After a write that was not disturbed, this is the number of steps such a write takes.
    int steps() const { return step_; }
    bool triggered() const { return triggered_; }

    SysStatus makeDirectories(const std::string& d, mode_t m) override {
        // hit() is asked first, so at the chosen step the real operation does not take place.
        return hit() ? SysError{EACCES, "injected"} : PreferenceFileOps::makeDirectories(d, m);
    }
    SysResult<UniqueFd> openExclusive(const std::string& p, mode_t m) override {
        if (hit())
            return SysError{ENOSPC, "injected"};
        return PreferenceFileOps::openExclusive(p, m);
    }
    SysResult<size_t> write(int fd, const char* data, size_t size) override {
        // Writing at most 5 bytes returns short counts, which makes the caller loop. Each chunk is
        // a step, so longer data takes more steps.
        size_t chunk = std::min<size_t>(size, 5);
        // The kill is held back here so that some bytes can be written first.
        if (hit(/*crashNow=*/false)) {
            // A torn write: part of the chunk reaches the file before the crash.
            if (mode_ == Mode::crash) {
                // A full chunk of 5 writes 5 / 2 + 1 = 3 bytes, and a chunk of 1 writes 1. The
                // amount is never zero and never more than the chunk.
                static_cast<void>(PreferenceFileOps::write(fd, data, chunk / 2 + 1));
                raise(SIGKILL);
            }
            return SysError{EIO, "injected"};
        }
        return PreferenceFileOps::write(fd, data, chunk);
    }
    SysStatus fsync(int fd) override {
        return hit() ? SysError{EIO, "injected"} : PreferenceFileOps::fsync(fd);
    }
    SysStatus close(int fd) override {
        if (hit()) {
            // The descriptor is really closed even though an error is returned, so the injected
            // failure does not leak it.
            static_cast<void>(PreferenceFileOps::close(fd));
            return SysError{EIO, "injected"};
        }
        return PreferenceFileOps::close(fd);
    }
    SysStatus rename(const std::string& a, const std::string& b) override {
        return hit() ? SysError{EXDEV, "injected"} : PreferenceFileOps::rename(a, b);
    }
    SysStatus fsyncDirectory(const std::string& d) override {
        return hit() ? SysError{EIO, "injected"} : PreferenceFileOps::fsyncDirectory(d);
    }

  private:
    // True at the chosen step; in crash mode the process dies there instead.
    bool hit(bool crashNow = true) {
        // The old count is compared, so 0 hits the first call. The count moves on with every call
        // and matches once: clean-up and retries after the failure go through.
        bool now = step_++ == at_;
        if (now) {
            triggered_ = true;
            // SIGKILL cannot be caught, so no destructor or clean-up gets a chance to tidy the
            // file.
            if (mode_ == Mode::crash && crashNow)
                raise(SIGKILL);
        }
        return now;
    }

    int step_ = 0;
    int at_;
    Mode mode_;
    bool triggered_ = false;
};

TEST_F(XdgPreferenceStoreTest, AWriteFailingAtAnyStepLeavesTheOldValueOnDisk) {
    ASSERT_TRUE(open()->setString("a", "old-value"));
    ASSERT_TRUE(open()->setBool("b", true));

    int steps = 0;
    {
        // A dry run counts the steps. The count suits the loop below only while the new values
        // need as many five-byte chunks as this one.
        auto counting = std::make_shared<StepOps>(-1, StepOps::Mode::fail);
        auto store = open(counting);
        ASSERT_TRUE(store->setString("a", "old-value"));
        steps = counting->steps();
    }
    // StepOps counts seven kinds of operation, so a write that goes through each of them takes at
    // least seven steps.
    ASSERT_GT(steps, 6);

    for (int at = 0; at < steps; ++at) {
        auto ops = std::make_shared<StepOps>(at, StepOps::Mode::fail);
        auto store = open(ops);
        EXPECT_FALSE(store->setString("a", "new-value-" + std::to_string(at))) << at;
        EXPECT_TRUE(ops->triggered());
        // This process still reads what it wrote.
        EXPECT_EQ(store->stringForKey("a"), "new-value-" + std::to_string(at));

        auto fresh = open();
        auto a = fresh->stringForKey("a");
        // The folder sync comes after the rename, so the new file is already in place although
        // setString reported failure.
        if (at == steps - 1) {
            EXPECT_EQ(a, "new-value-" + std::to_string(at)) << "only the folder sync failed";
            ASSERT_TRUE(open()->setString("a", "old-value"));
        } else {
            EXPECT_EQ(a, "old-value") << at;
        }
        EXPECT_EQ(fresh->objectForKey("b")->asBool(), true);
        // A store keeps temporary files bearing its own pid when it starts, so opening the fresh
        // one did not tidy up. The failed write must have removed its file itself.
        EXPECT_EQ(namesIn(dir()), std::vector<std::string>{"preferences.json"}) << at;
    }
}

TEST_F(XdgPreferenceStoreTest, SynchronizeRetriesAWriteThatFailed) {
    // Only the first step fails, so a later attempt with the same ops succeeds.
    auto ops = std::make_shared<StepOps>(0, StepOps::Mode::fail);
    auto store = open(ops);
    EXPECT_FALSE(store->setString("a", "x"));
    EXPECT_FALSE(fs::exists(file()));
    // Nothing was set since the failure: synchronize itself must remember the unsaved value and
    // write it.
    EXPECT_TRUE(store->synchronize());
    EXPECT_EQ(open()->stringForKey("a"), "x");
}

TEST_F(XdgPreferenceStoreTest, AWriterKilledAtAnyPointLeavesTheOldOrTheNewValue) {
    ASSERT_TRUE(open()->setString("a", "old-value"));
    ASSERT_TRUE(open()->setBool("b", true));

    bool sawOld = false, sawNew = false;
    // The number of steps is not known here. The loop moves the kill one step further each time
    // until a child finishes its write unharmed.
    for (int at = 0;; ++at) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto ops = std::make_shared<StepOps>(at, StepOps::Mode::crash);
            XdgPreferenceStore store(file(), ops);
            bool ok = store.setString("a", "new-value-that-spans-several-chunks");
            // Returning from the child would run the test's teardown there and delete the scratch
            // folder that the parent still uses.
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        // Reaping the child also frees its pid, so the store opened next can tell that the
        // temporary file's writer is gone.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;

        auto fresh = open();  // also clears the dead writer's temporary file
        auto a = fresh->stringForKey("a");
        ASSERT_TRUE(a == "old-value" || a == "new-value-that-spans-several-chunks")
            << "step " << at << " read " << a.value_or("<missing>");
        EXPECT_EQ(fresh->objectForKey("b")->asBool(), true) << at;
        EXPECT_EQ(namesIn(dir()), std::vector<std::string>{"preferences.json"}) << at;
        (a == "old-value" ? sawOld : sawNew) = true;

        if (!killed) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << at;
            EXPECT_EQ(a, "new-value-that-spans-several-chunks");
            break;
        }
        // Puts the old value back, so that the next round can tell which side of the rename its
        // kill fell on.
        ASSERT_TRUE(open()->setString("a", "old-value"));
        // Ends the test if children keep dying and the loop would otherwise go on for ever.
        ASSERT_LT(at, 1000);
    }
    // The old value shows that a kill landed before the rename. The new one is seen at the latest
    // in the final round, whose child is not killed.
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
}

}  // namespace
