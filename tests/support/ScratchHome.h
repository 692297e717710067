#pragma once

// A scratch home for the programs a test runs: a temporary folder holding home/ with its XDG
// folders and a private runtime folder run/ (mode 0700, as the helper requires), and the
// environment that names them. Everything goes when the object does.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A temporary folder /tmp/qvd-<tag>-XXXXXX, removed with everything in it; empty path() when
// it could not be made.
class ScratchFolder {
  public:
    explicit ScratchFolder(const char* tag) {
        std::string pattern = std::string("/tmp/qvd-") + tag + "-XXXXXX";
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Names a folder that exists already and that its owner removes.
struct ExistingFolder {
    std::string path;
};

class ScratchHome {
  public:
    // In a new temporary folder (ScratchFolder), removed with this object.
    explicit ScratchHome(const char* tag) : owned_(std::make_unique<ScratchFolder>(tag)) {
        makeFolders(owned_->path());
    }
    // In `folder`, which stays.
    explicit ScratchHome(const ExistingFolder& folder) { makeFolders(folder.path); }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    // False when the folders could not be made.
    bool ready() const { return ready_; }

    const std::string& root() const { return root_; }
    std::string home() const { return root() + "/home"; }
    std::string configHome() const { return home() + "/.config"; }
    std::string dataHome() const { return home() + "/.local/share"; }
    std::string cacheHome() const { return home() + "/.cache"; }
    std::string stateHome() const { return home() + "/.local/state"; }
    std::string runtime() const { return root() + "/run"; }

    // HOME, the XDG folders and English texts.
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"HOME", home()},
                {"XDG_CONFIG_HOME", configHome()},
                {"XDG_DATA_HOME", dataHome()},
                {"XDG_CACHE_HOME", cacheHome()},
                {"XDG_STATE_HOME", stateHome()},
                {"XDG_RUNTIME_DIR", runtime()},
                {"LANGUAGE", "en"}};
    }

  private:
    void makeFolders(const std::string& root) {
        root_ = root;
        if (root_.empty())
            return;
        std::error_code error;
        for (const std::string& dir :
             {configHome(), dataHome(), cacheHome(), stateHome(), runtime()}) {
            std::filesystem::create_directories(dir, error);
            if (error)
                return;
        }
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, error);
        ready_ = !error;
    }

    std::unique_ptr<ScratchFolder> owned_;
    std::string root_;
    bool ready_ = false;
};

// `base` with the variables of `set` replacing or added to its own.
inline std::vector<std::pair<std::string, std::string>> environmentWith(
    std::vector<std::pair<std::string, std::string>> base,
    const std::vector<std::pair<std::string, std::string>>& set) {
    for (const auto& [key, value] : set) {
        bool replaced = false;
        for (auto& entry : base) {
            if (entry.first == key) {
                entry.second = value;
                replaced = true;
            }
        }
        if (!replaced)
            base.emplace_back(key, value);
    }
    return base;
}

}  // namespace testsupport
